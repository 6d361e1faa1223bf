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
    return std::make_shared<OnceReply>(
        [&answers](CallAnswer answer) { answers.push_back(std::move(answer)); });
}

} // namespace

TEST(OnceReply, first_answer_wins_and_later_ones_are_dropped) {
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
         CallAnswer(std::in_place_index<0>, Json{{"n", 1}})},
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
         CallAnswer(std::in_place_index<0>, Json("a"))},
    };
    for (const auto& c : cases) {
        std::vector<CallAnswer> answers;
        {
            auto reply = recording_reply(answers);
            c.answer(*reply);
        }
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0], c.expected) << c.name;
    }
}

TEST(OnceReply, reply_dropped_unanswered_answers_with_the_unanswered_error) {
    std::vector<CallAnswer> answers;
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
            if (i % 2 == 0)
                reply->resolve(Json(i));
            else
                reply->reject("error");
        });
    for (auto& t : threads)
        t.join();
    reply.reset();
    EXPECT_EQ(delivered.load(), 1);
}
