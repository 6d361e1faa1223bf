/*
 * Pins down the promise that a reply delivers exactly one answer, whether it is resolved,
 * rejected, raced over by threads or simply dropped. A sink callback records what is delivered,
 * and the reply is destroyed before the answers are counted, because destruction can itself
 * deliver. An answer is either JSON text or, at variant index 1, an error message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ipc/call_reply.h"

using namespace pairwick;
using tessil::Json;

namespace {

// Every answer a reply delivered, in order.
std::shared_ptr<OnceReply> recording_reply(std::vector<CallAnswer>& answers) {
    // The callback keeps a reference to the vector, so the vector must outlive the reply.
    return std::make_shared<OnceReply>(
        [&answers](CallAnswer answer) { answers.push_back(std::move(answer)); });
}

} // namespace

TEST(OnceReply, first_answer_wins_and_later_ones_are_dropped) {
    // The lambdas below capture nothing, which lets them convert to this plain function pointer.
    struct Case {
        const char* name;
        void (*answer)(CallReply&);
        CallAnswer expected;
    };
    const Case cases[] = {
        {"resolve then reject",
         [](CallReply& r) {
             r.resolve(Json{{"n", 1}});
             r.reject("late");
         },
         CallAnswer(JsonText{R"({"n":1})"})},
        {"reject then resolve",
         [](CallReply& r) {
             r.reject("no such folder");
             r.resolve(Json(2));
         },
         CallAnswer(std::in_place_index<1>, "no such folder")},
        {"resolve twice",
         [](CallReply& r) {
             r.resolve(Json("a"));
             r.resolve(Json("b"));
         },
         CallAnswer(JsonText{R"("a")"})},
    };
    for (const auto& c : cases) {
        std::vector<CallAnswer> answers;
        {
            // The scope destroys the reply before the check, so an extra answer from its
            // destructor would make the size 2.
            auto reply = recording_reply(answers);
            c.answer(*reply);
        }
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0], c.expected) << c.name;
    }
}

TEST(OnceReply, reply_dropped_unanswered_answers_with_the_unanswered_error) {
    std::vector<CallAnswer> answers;
    // The temporary pointer is the sole owner, so reset() destroys the reply and triggers the
    // fallback answer.
    recording_reply(answers).reset();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0],
              CallAnswer(std::in_place_index<1>, "the command ended without an answer"));
}

TEST(OnceReply, racing_answerers_deliver_once) {
    std::atomic<int> delivered{0};
    auto reply = std::make_shared<OnceReply>([&](CallAnswer) { ++delivered; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([reply, i] {
            // Even threads resolve and odd ones reject, so both kinds of answer compete.
            if (i % 2 == 0)
                reply->resolve(Json(i));
            else
                reply->reject("error");
        });
    for (auto& t : threads)
        t.join();
    // Drops the test's own reference after the joins, so a delivery on destruction would be
    // counted too.
    reply.reset();
    EXPECT_EQ(delivered.load(), 1);
}

TEST(OnceReply, values_are_written_once_and_written_text_passes_unchanged) {
    struct Case {
        const char* name;
        ReplyValue value;
        CallAnswer expected;
    };
    // The records writer's number forms, which the JSON library would write as 1e-05, 1e+15
    // and 1.5e-06.
    const std::string records = R"([{"mtime":0.00001,"size":1000000000000000.0,"s":0.0000015}])";
    // The double space in "[1,  2]" would vanish if written text were parsed and dumped again. The
    // JSON value keeps b before a, its insertion order. The byte 0xFF cannot be serialised, so
    // resolve() has to turn the library's exception into an error answer.
    const Case cases[] = {
        {"written text", ReplyValue::written(records), CallAnswer(JsonText{records})},
        {"written text that is not parsed", ReplyValue::written("[1,  2]"),
         CallAnswer(JsonText{"[1,  2]"})},
        {"JSON value", ReplyValue(Json{{"b", 0.00001}, {"a", nullptr}}),
         CallAnswer(JsonText{R"({"b":1e-05,"a":null})"})},
        {"null", ReplyValue(nullptr), CallAnswer(JsonText{"null"})},
        {"a string that is not UTF-8", ReplyValue(Json("\xff")),
         CallAnswer(std::in_place_index<1>,
                    "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF")},
    };
    for (const auto& c : cases) {
        std::vector<CallAnswer> answers;
        // The reply dies at the end of this statement, before the answers are counted.
        recording_reply(answers)->resolve(c.value);
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0], c.expected) << c.name;
    }
}
