#include "media_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "tessil/text.h"

namespace fs = std::filesystem;

namespace pairwick::testing {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace

std::string RawReply::header(std::string_view name) const {
    size_t at = head.find("\r\n");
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

bool RawReply::has_header(std::string_view name) const {
    return !header(name).empty();
}

bool RawHttpClient::fill() {
    char buffer[64 * 1024];
    auto got = ::recv(m_connection.fd(), buffer, sizeof buffer, 0);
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
    reply.status = std::atoi(reply.head.substr(9, 3).c_str());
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

MediaServerFixture::MediaServerFixture() {
    for (auto& dir : {data_dir(), temp_dir(), scan_dir(), outside_dir()})
        fs::create_directories(dir);
    m_db = open_catalogue((data_dir() / "vectors.db").string()).release_value();
    MediaAccessSource source = [this] { return access(); };
    m_server = MediaServer::start(folders(), source).release_value();
}

std::optional<MediaAccess> MediaServerFixture::access() const {
    return MediaAccess{
        .db = m_db,
        .last_scan_roots = [this]() -> std::optional<std::vector<std::string>> {
            if (!m_scan_stored)
                return std::nullopt;
            return std::vector<std::string>{scan_dir().string()};
        },
    };
}

void MediaServerFixture::add_catalogue_row(const fs::path& path) {
    CatalogueRow row;
    row.path = path.string();
    row.size = 1;
    ASSERT_FALSE(catalogue_upsert_batch(*m_db, std::span(&row, 1)).is_error());
}

std::string MediaServerFixture::token_path() const {
    auto base = m_server->base_url();
    return base.substr(base.find('/', std::string_view("http://").size()));
}

std::string MediaServerFixture::vfile_target(const fs::path& path) const {
    return token_path() + "/vfile/" + tessil::percent_encode_component(path.string());
}

RawReply MediaServerFixture::get(const std::string& target, const std::vector<std::string>& headers,
                                 std::string_view method) {
    RawHttpClient client(m_server->port());
    EXPECT_TRUE(client.send(request_text(target, headers, method)));
    auto reply = client.read_reply(method == "HEAD");
    EXPECT_TRUE(reply.has_value()) << target;
    return reply.value_or(RawReply{});
}

std::vector<std::string> MediaServerFixture::take_log_events() {
    std::vector<std::string> events;
    auto log = temp_dir() / "nx_http.log";
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        events.push_back(line.substr(line.find(' ') + 1));
    in.close();
    fs::remove(log);
    return events;
}

} // namespace pairwick::testing
