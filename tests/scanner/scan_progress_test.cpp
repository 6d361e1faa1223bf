/*
 * Checks the progress events of a scan: their exact JSON, the counts at which they are sent and
 * the way a path is shown. Worker threads share one atomic counter, and a recording sink keeps
 * what they emit for comparison after they are joined.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "scanner/scan_progress.h"
#include "scanner_fixture.h"

using namespace pairwick;
using namespace pairwick::testing;

TEST(ScanProgress, payload_is_compact_with_keys_in_order) {
    // Comparing the dumped text fixes key order and spacing, and shows that a missing path is
    // written as null and not left out.
    EXPECT_EQ(ScanProgress({0, 100, "indexing", std::nullopt}).to_json().dump(),
              R"({"current":0,"total":100,"messageKind":"indexing","path":null})");
    RecordingSink sink;
    ASSERT_FALSE(emit_scan_progress(sink, {10, 100, "vectorizing", std::nullopt}).is_error());
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].first, "scan-progress");
    EXPECT_EQ(sink.events()[0].second.dump(),
              R"({"current":10,"total":100,"messageKind":"vectorizing","path":null})");
}

// With start 24, total 50 and 26 reports the counter runs from 25 to 50, so 48 and 50 are emitted
// and the 24 already reached is not. A total of 48 is both a multiple and the last count, yet
// gives one event.
TEST(ScanProgress, workers_emit_at_multiples_of_24_and_the_last_count) {
    struct Case {
        uint64_t start;
        uint64_t total;
        uint64_t reported;
        std::vector<uint64_t> emitted;
    };
    Case const cases[] = {
        {10, 100, 90, {24, 48, 72, 96, 100}},
        {24, 50, 26, {48, 50}},
        {0, 48, 48, {24, 48}},
        {0, 100, 80, {24, 48, 72}}, // files never reported: no final event
    };
    for (auto const& c : cases) {
        RecordingSink sink;
        std::atomic<uint64_t> counter{c.start};
        std::vector<std::thread> workers;
        std::atomic<uint64_t> next{0};
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                // fetch_add returns the value before the increment, so the four threads together
                // make exactly c.reported calls, however they interleave.
                while (next.fetch_add(1) < c.reported)
                    report_item_progress(sink, counter, c.total, "/x/b/c.jpg");
            });
        }
        for (auto& worker : workers)
            worker.join();
        std::vector<uint64_t> emitted;
        for (auto const& [event, payload] : sink.events()) {
            EXPECT_EQ(payload["total"], c.total);
            EXPECT_EQ(payload["messageKind"], "processing");
            EXPECT_EQ(payload["path"], "c.jpg");
            emitted.push_back(payload["current"].get<uint64_t>());
        }
        // Threads may reach the sink in another order than they counted, so only the set of counts
        // is compared.
        std::sort(emitted.begin(), emitted.end());
        EXPECT_EQ(emitted, c.emitted) << c.start << " " << c.total;
    }
}

TEST(ScanProgress, path_is_the_final_component_or_empty) {
    std::map<std::string, std::string> const cases = {{"/x/b/c.jpg", "c.jpg"},
                                                      {"/x/..", ""},
                                                      {"/", ""},
                                                      {"/x/y/", "y"},
                                                      {"/x/\xff.jpg", "\xEF\xBF\xBD.jpg"}};
    for (auto const& [path, shown] : cases) {
        RecordingSink sink;
        std::atomic<uint64_t> counter{0};
        // With a total of 1 the first report is also the last count, so each path gives one event.
        // The byte 0xff is not UTF-8 and is shown as U+FFFD, since JSON text must be valid
        // Unicode.
        report_item_progress(sink, counter, 1, path);
        ASSERT_EQ(sink.events().size(), 1u);
        EXPECT_EQ(sink.events()[0].second["path"], shown) << path;
    }
}
