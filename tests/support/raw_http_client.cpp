/*
 * Reads HTTP replies from a kept connection and builds request text. Received bytes collect in
 * m_pending; read_reply cuts one head and body from its front and leaves the rest for the next
 * call, so replies must be read in the order of their requests.
 */
#include "support/raw_http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "tessil/text.h"

namespace pairwick::testing {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace

std::string RawReply::header(std::string_view name) const {
    size_t at = head.find("\r\n");
    // The search starts at the end of the status line, which is thereby skipped. The head keeps
    // its last line break, and the loop stops there.
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t end = head.find("\r\n", at + 2);
        std::string_view line(head.data() + at + 2,
                              (end == std::string::npos ? head.size() : end) - at - 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equal_ignoring_case(line.substr(0, colon), name))
            return std::string(tessil::trim_ascii_space(line.substr(colon + 1)));
        at = end;
    }
    return {};
}

// A header that is present with an empty value counts as absent here.
bool RawReply::has_header(std::string_view name) const {
    return !header(name).empty();
}

bool RawHttpClient::fill() {
    char buffer[64 * 1024];
    auto got = ::recv(m_connection.fd(), buffer, sizeof buffer, 0);
    // A closed connection and a receive error both end the reading.
    if (got <= 0)
        return false;
    m_pending.append(buffer, static_cast<size_t>(got));
    return true;
}

std::optional<RawReply> RawHttpClient::read_reply(bool head_only) {
    size_t end;
    while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return std::nullopt;
    }
    RawReply reply;
    reply.head = m_pending.substr(0, end + 2);
    m_pending.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the status code is the three characters from index 9.
    reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    // The leading "0" turns a missing Content-Length into 0 and leaves "42" as 42. A reply to HEAD
    // may state a length though no body follows, so waiting for one would hang.
    size_t length = head_only ? 0 : std::stoull("0" + reply.header("Content-Length"));
    while (m_pending.size() < length) {
        if (!fill())
            return std::nullopt;
    }
    reply.body = m_pending.substr(0, length);
    m_pending.erase(0, length);
    return reply;
}

std::string request_text(std::string_view target, const std::vector<std::string>& headers,
                         std::string_view method) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
    for (auto& line : headers)
        text += line + "\r\n";
    return text + "\r\n";
}

} // namespace pairwick::testing
