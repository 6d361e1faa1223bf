/*
 * Checks how command arguments are read out of a call's payload, by comparing each result with the
 * exact value or the exact error text. A table of cases goes through read_with, which builds a
 * call, picks the read_arg type from a string and lets outcome fold value or error into one Json.
 * The remaining tests call the readers directly, for lists inside optionals, for the wording that
 * describes a JSON value, and for a struct that names its keys in kKeys. Calls are built and read
 * but never dispatched, and the tests share no state.
 */
#include "commands/command_args.h"

#include <gtest/gtest.h>

using namespace pairwick;
using tessil::Json;

namespace {

// The reply stays null because the readers only return a result, so a call built here must not be
// handed to code that answers it.
CommandCall call_of(std::string command, std::variant<Json, std::vector<uint8_t>> payload) {
    return CommandCall{.command = std::move(command),
                       .payload = std::move(payload),
                       .window_label = "main",
                       .reply = nullptr};
}

// The reader's value as JSON, or its error text.
template <typename T> Json outcome(tessil::ErrorOr<T> result) {
    // The error is looked at first, so a reader that fails unexpectedly shows its message in the
    // failed comparison instead of having value() taken from an error.
    if (result.is_error())
        return result.error().text();
    // The branch is chosen at compile time because the plain types cannot be dereferenced. A
    // further optional type has to be added to this list to be unwrapped here.
    if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                  std::is_same_v<T, std::optional<bool>> ||
                  std::is_same_v<T, std::optional<std::vector<std::string>>>) {
        // An empty optional becomes a marker text, which keeps it apart from a reader that gives a
        // JSON null.
        return result.value() ? Json(*result.value()) : Json("<absent>");
    } else {
        return Json(result.value());
    }
}

// One table row. The reader text selects the C++ type, while the command name matters only for the
// wording of errors.
struct ArgCase {
    const char* reader;
    const char* command;
    const char* key;
    const char* payload; // JSON text, or "<bytes>"
    Json expected;       // the value read, or the exact error text
};

Json read_with(const ArgCase& c) {
    // The marker is not valid JSON, so it cannot collide with a real payload. Wrapping the pointer
    // in std::string makes == compare characters, not addresses.
    auto payload = std::string(c.payload) == "<bytes>"
                       ? std::variant<Json, std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3})
                       : std::variant<Json, std::vector<uint8_t>>(Json::parse(c.payload));
    CommandCall call = call_of(c.command, std::move(payload));
    // Copied into a std::string for the same reason: the comparisons below must look at the text.
    std::string reader = c.reader;
    if (reader == "f64")
        return outcome(read_arg<double>(call, c.key));
    if (reader == "count")
        return outcome(read_arg<uint64_t>(call, c.key));
    if (reader == "i32")
        return outcome(read_arg<int32_t>(call, c.key));
    if (reader == "bool")
        return outcome(read_arg<bool>(call, c.key));
    if (reader == "string")
        return outcome(read_arg<std::string>(call, c.key));
    if (reader == "opt_string")
        return outcome(read_arg<std::optional<std::string>>(call, c.key));
    if (reader == "opt_bool")
        return outcome(read_arg<std::optional<bool>>(call, c.key));
    if (reader == "string_list")
        return outcome(read_arg<std::vector<std::string>>(call, c.key));
    if (reader == "opt_string_list")
        return outcome(read_arg<std::optional<std::vector<std::string>>>(call, c.key));
    // A misspelt reader name in the table is reported here; the null after it only gives the
    // caller something to compare.
    ADD_FAILURE() << "no reader " << reader;
    return nullptr;
}

} // namespace

// The wording depends on the kind of mismatch: an integer outside the target's range is an invalid
// value, anything of another kind is an invalid type. An absent key is an error for required types
// and an empty value for optional ones, but a bytes payload is an error for both.
TEST(CommandArgs, readers_give_the_value_or_the_exact_text) {
    // For example, 3 reads as a count, -1 is an invalid value and 3.0 an invalid type, although
    // f64 takes both 1 and 1.0. For i32, -2147483648 still fits, 2147483648 is one too many, and
    // 1e300 is refused as a floating point number written out with its 300 zeros.
    const ArgCase cases[] = {
        {"f64", "recluster", "threshold", R"({"threshold":1})", 1.0},
        {"f64", "recluster", "threshold", R"({"threshold":1.0})", 1.0},
        {"f64", "recluster", "threshold", R"({"threshold":-3})", -3.0},
        {"f64", "recluster", "threshold", R"({"threshold":"0.5"})",
         "invalid args `threshold` for command `recluster`: invalid type: string \"0.5\", "
         "expected f64"},
        {"f64", "recluster", "threshold", R"({})",
         "invalid args `threshold` for command `recluster`: command recluster missing required "
         "key threshold"},
        {"f64", "recluster", "threshold", R"([0.5])",
         "invalid args `threshold` for command `recluster`: command recluster missing required "
         "key threshold"},
        {"f64", "recluster", "threshold", "<bytes>",
         "invalid args `threshold` for command `recluster`: command recluster expected a value "
         "for key threshold but the IPC call used a bytes payload"},
        {"count", "get_discrete_frame", "index", R"({"index":3})", 3},
        {"count", "get_discrete_frame", "index", R"({"index":-1})",
         "invalid args `index` for command `get_discrete_frame`: invalid value: integer `-1`, "
         "expected usize"},
        {"count", "get_discrete_frame", "index", R"({"index":2.5})",
         "invalid args `index` for command `get_discrete_frame`: invalid type: floating point "
         "`2.5`, expected usize"},
        {"count", "get_discrete_frame", "index", R"({"index":3.0})",
         "invalid args `index` for command `get_discrete_frame`: invalid type: floating point "
         "`3.0`, expected usize"},
        {"i32", "start_hls_stream", "width", R"({"width":-2147483648})", -2147483648LL},
        {"i32", "start_hls_stream", "width", R"({"width":2147483648})",
         "invalid args `width` for command `start_hls_stream`: invalid value: integer "
         "`2147483648`, expected i32"},
        {"i32", "start_hls_stream", "width", R"({"width":1e300})",
         "invalid args `width` for command `start_hls_stream`: invalid type: floating point `1" +
             std::string(300, '0') + ".0`, expected i32"},
        {"bool", "start_scan", "scanPhotos", R"({"scanPhotos":null})",
         "invalid args `scanPhotos` for command `start_scan`: invalid type: null, expected a "
         "boolean"},
        {"bool", "start_scan", "scanPhotos", R"({"scanPhotos":1})",
         "invalid args `scanPhotos` for command `start_scan`: invalid type: integer `1`, "
         "expected a boolean"},
        {"bool", "start_scan", "scanPhotos", R"({"scanPhotos":"true"})",
         "invalid args `scanPhotos` for command `start_scan`: invalid type: string \"true\", "
         "expected a boolean"},
        {"string", "show_in_folder", "path", R"({"path":{"a":1}})",
         "invalid args `path` for command `show_in_folder`: invalid type: map, expected a string"},
        {"string", "show_in_folder", "path", R"({"path":false})",
         "invalid args `path` for command `show_in_folder`: invalid type: boolean `false`, "
         "expected a string"},
        {"string", "show_in_folder", "path", R"({"path":["a"]})",
         "invalid args `path` for command `show_in_folder`: invalid type: sequence, expected a "
         "string"},
        {"string", "frontend_log", "message", R"({"message":"a\"b\\c\nd"})", "a\"b\\c\nd"},
        {"opt_string", "start_scan", "pathB", R"({"pathB":null})", "<absent>"},
        {"opt_string", "start_scan", "pathB", R"({})", "<absent>"},
        {"opt_string", "start_scan", "pathB", R"("not an object")", "<absent>"},
        {"opt_string", "start_scan", "pathB", "<bytes>",
         "invalid args `pathB` for command `start_scan`: command start_scan expected a value for "
         "key pathB but the IPC call used a bytes payload"},
        {"opt_bool", "start_composite_stream", "audio", R"({"audio":0})",
         "invalid args `audio` for command `start_composite_stream`: invalid type: integer `0`, "
         "expected a boolean"},
        {"string_list", "delete_files", "files", R"({"files":["/a",5,null]})",
         "invalid args `files` for command `delete_files`: invalid type: integer `5`, expected a "
         "string"},
        {"string_list", "delete_files", "files", R"({"files":"/a"})",
         "invalid args `files` for command `delete_files`: invalid type: string \"/a\", expected "
         "a sequence"},
        {"string_list", "delete_files", "files", R"({"files":[]})", Json::array()},
        {"opt_string_list", "start_scan", "extraPaths", R"({"extraPaths":["/x","/y"]})",
         Json::array({"/x", "/y"})},
    };
    // A non-fatal check, so one wrong row does not hide the rows after it.
    for (const ArgCase& c : cases)
        EXPECT_EQ(read_with(c), c.expected) << c.reader << " " << c.payload;
}

// Making a list optional does not turn a bad element into an absent list: the whole read fails and
// names that element.
TEST(CommandArgs, list_readers_name_the_first_wrong_element) {
    // In ars, 1 and 1.5 both pass as numbers, so "x" is the first failure and the true after it is
    // not mentioned.
    CommandCall call = call_of("start_composite_stream",
                               Json::parse(R"({"ars":[1, 1.5, "x", true], "muted":[true, 1]})"));
    auto ars = read_arg<std::optional<std::vector<double>>>(call, "ars");
    ASSERT_TRUE(ars.is_error());
    EXPECT_EQ(ars.error().text(), "invalid args `ars` for command `start_composite_stream`: "
                                  "invalid type: string \"x\", expected f64");
    // The leading true passes, and the number 1 is not taken as a flag.
    auto muted = read_arg<std::optional<std::vector<bool>>>(call, "muted");
    ASSERT_TRUE(muted.is_error());
    EXPECT_EQ(muted.error().text(), "invalid args `muted` for command `start_composite_stream`: "
                                    "invalid type: integer `1`, expected a boolean");
}

// Floats are written in plain decimals without an exponent, and whole ones keep a trailing .0 that
// tells them from integers: -2.5e3 gives -2500.0.
TEST(CommandArgs, value_descriptions) {
    EXPECT_EQ(describe_json_value(Json::parse("0.1")), "floating point `0.1`");
    EXPECT_EQ(describe_json_value(Json::parse("1e-7")), "floating point `0.0000001`");
    EXPECT_EQ(describe_json_value(Json::parse("-2.5e3")), "floating point `-2500.0`");
    // This is 2^64 - 1, which would come out as -1 if it passed through a signed 64-bit integer.
    EXPECT_EQ(describe_json_value(Json::parse("18446744073709551615")),
              "integer `18446744073709551615`");
    // Strings are quoted with escapes: a tab has a short form, while the control byte 1 falls back
    // to its hexadecimal code in braces.
    EXPECT_EQ(describe_json_value(Json("tab\there")), "string \"tab\\there\"");
    EXPECT_EQ(describe_json_value(Json("\x01")), "string \"\\u{1}\"");
    EXPECT_EQ(state_not_managed_text("cancel_scan"),
              "state not managed for field `state` on command `cancel_scan`. You must call "
              "`.manage()` before using this command");
}

namespace {

// The order of kKeys is the order of reading and so decides which error is reported. The member
// defaults are no fallback: leaving out third is an error, and only the optional first may be
// missing.
struct OrderArgs {
    std::optional<std::string> first;
    double second{0};
    std::vector<bool> third;
    static constexpr std::tuple kKeys{ArgKey{"first", &OrderArgs::first},
                                      ArgKey{"second", &OrderArgs::second},
                                      ArgKey{"third", &OrderArgs::third}};
};

} // namespace

// The order of keys in the payload has no effect, as the first case sends them reversed. In the
// third case first and second are wrong and third is missing, yet only first is reported; with
// first absent, the report moves on to second.
TEST(CommandArgs, a_struct_reads_its_keys_in_order_and_the_first_failure_wins) {
    struct Case {
        const char* payload;
        Json expected; // [first, second, third], or the exact error text
    } cases[] = {
        {R"({"third":[true],"second":2,"first":"a"})", Json::array({"a", 2.0, {true}})},
        {R"({"second":-1,"third":[]})", Json::array({"<absent>", -1.0, Json::array()})},
        {R"({"first":1,"second":"x"})",
         "invalid args `first` for command `recluster`: invalid type: integer `1`, expected a "
         "string"},
        {R"({"second":"x"})",
         "invalid args `second` for command `recluster`: invalid type: string \"x\", expected f64"},
        {R"({"second":2})", "invalid args `third` for command `recluster`: command recluster "
                            "missing required key third"},
    };
    for (const Case& c : cases) {
        // The call is a temporary that dies with this statement; the result remains usable because
        // OrderArgs holds its own strings and flags.
        auto read = read_args<OrderArgs>(call_of("recluster", Json::parse(c.payload)));
        // The explicit Json around the error text gives both arms of the conditional the same
        // type.
        Json outcome =
            read.is_error()
                ? Json(read.error().text())
                : Json::array({read.value().first ? Json(*read.value().first) : Json("<absent>"),
                               read.value().second, read.value().third});
        EXPECT_EQ(outcome, c.expected) << c.payload;
    }
}
