/*
 * Runs the version lookup against a local HTTP server with canned answers and checks how each one
 * ends: as a version text, as BAD_VERSION, or as an error from the HTTP or JSON layer. The server
 * also records what it was asked, so the tests can check the request and count how many were sent.
 * One test goes through the asynchronous task, and another uses an address without a test server.
 */
#include "app/diagnostics/update_check.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

namespace pairwick {
namespace {

using pairwick::test::HttpRequest;
using pairwick::test::HttpResponse;
using pairwick::test::LoopbackHttpServer;

HttpResponse json_reply(std::string body) {
    return HttpResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TEST(UpdateCheck, version_text_rule) {
    for (const char* good : {"2.1.23", "01.02.0003", "9999.9999.9999", "0.0.0"})
        EXPECT_TRUE(is_version_text(good)) << good;
    // Each text breaks the rule of three dot-separated groups of one to four ASCII digits: too few
    // or too many groups, an empty group, a fifth digit as in 12345, or a space, sign, prefix or
    // suffix.
    for (const char* bad : {"1.2", "1.2.3.4", "1..3", "12345.0.0", " 1.2.3", "1.2.3 ", "1.2.3-beta",
                            "v1.2.3", "\xd9\xa1.2.3", "", "1.2.", ".1.2", "+1.2.3"})
        EXPECT_FALSE(is_version_text(bad)) << bad;
}

TEST(UpdateCheck, answers_of_the_endpoint) {
    struct Case {
        const char* name;
        HttpResponse response;
        std::string expected; // the version, or the start of the error text
        bool is_error;
    };
    // The status is judged before the body: the 503 answer carries a good version and still fails.
    // A 204 counts as success, so its empty body fails later, as JSON. JSON that parses but has no
    // well-formed version string ends in BAD_VERSION, whatever its shape.
    const Case cases[] = {
        {"good version", json_reply(R"({"version":"2.1.23"})"), "2.1.23", false},
        {"extra members", json_reply(R"({"notes":"x","version":"01.02.0003","n":1})"), "01.02.0003",
         false},
        {"bad version text", json_reply(R"({"version":"2.1.23-beta"})"), "BAD_VERSION", true},
        {"four groups", json_reply(R"({"version":"1.2.3.4"})"), "BAD_VERSION", true},
        {"number member", json_reply(R"({"version":2})"), "BAD_VERSION", true},
        {"no member", json_reply(R"({"latest":"2.1.23"})"), "BAD_VERSION", true},
        {"top-level array", json_reply(R"(["2.1.23"])"), "BAD_VERSION", true},
        {"404", HttpResponse{.status = 404, .body = "missing"}, "HTTP status 404 for url (", true},
        {"503", HttpResponse{.status = 503, .body = R"({"version":"2.1.23"})"},
         "HTTP status 503 for url (", true},
        {"HTML page", HttpResponse{.status = 200, .body = "<html><body>hi</body></html>"},
         "error decoding response body: ", true},
        {"204 empty", HttpResponse{.status = 204}, "error decoding response body: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the request list below down to that case's own request.
        LoopbackHttpServer server([&](const HttpRequest&) { return c.response; });
        auto result = fetch_latest_version(server.base_url());
        // A mismatch must end the test here, because the branches below read error() or value()
        // according to the expected outcome.
        ASSERT_EQ(result.is_error(), c.is_error)
            << (result.is_error() ? result.error().text() : result.value());
        if (c.is_error) {
            // BAD_VERSION is compared whole; the other errors go on with details such as the URL,
            // so only their start is compared.
            if (c.expected == "BAD_VERSION")
                EXPECT_EQ(result.error().text(), "BAD_VERSION");
            else
                EXPECT_TRUE(result.error().text().starts_with(c.expected)) << result.error().text();
        } else {
            EXPECT_EQ(result.value(), c.expected);
        }
        auto requests = server.requests();
        // Exactly one request means that a failed answer, the 503 included, is not tried again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/api/latest?product=noxaria");
        EXPECT_FALSE(requests[0].header("User-Agent").has_value());
    }
}

TEST(UpdateCheck, redirects_are_followed_to_https_only) {
    // Any path but the first gets a good version, so following the redirect would turn the
    // expected error into a success.
    LoopbackHttpServer server([&](const HttpRequest& request) {
        if (request.path == "/api/latest")
            return HttpResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}};
        return json_reply(R"({"version":"2.1.23"})");
    });
    auto result = fetch_latest_version(server.base_url());
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(server.requests().size(), 1u) << "the plain-http redirect target is never asked";
}

TEST(UpdateCheck, command_task_replies_the_version_as_a_json_string) {
    LoopbackHttpServer server(
        [](const HttpRequest&) { return json_reply(R"({"version":"3.0.1"})"); });
    auto reply = tessil::block_on(latest_version_task(server.base_url()));
    ASSERT_FALSE(reply.is_error()) << reply.error().text();
    EXPECT_EQ(reply.value(), tessil::Json("3.0.1"));
}

TEST(UpdateCheck, unreachable_endpoint_gives_the_client_error) {
    auto result = fetch_latest_version("http://127.0.0.1:1");
    ASSERT_TRUE(result.is_error());
    EXPECT_FALSE(result.error().text().empty());
    EXPECT_NE(result.error().text(), "BAD_VERSION");
}

TEST(UpdateCheckSlow, stalled_body_fails_after_the_ten_second_timeout) {
    LoopbackHttpServer server([](const HttpRequest&) {
        HttpResponse response = json_reply(R"({"version":"2.1.23"})");
        // The reply would be a good version if it arrived whole, so the stall alone makes the
        // lookup fail.
        response.stall_after = 5;
        return response;
    });
    auto started = std::chrono::steady_clock::now();
    auto result = fetch_latest_version(server.base_url());
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.is_error());
    EXPECT_NE(result.error().text().find("timed out"), std::string::npos) << result.error().text();
    // The bound leaves half a second of slack below the ten-second timeout. There is no upper
    // bound, so a slow machine cannot fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
}

} // namespace
} // namespace pairwick
