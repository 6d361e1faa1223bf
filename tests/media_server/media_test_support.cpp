/*
 * Builds the folders, catalogue and server that the media tests run against, and wraps the
 * requests and log reading they share. The folders must exist before the catalogue is opened in
 * one of them, and the server starts last. It asks the fixture for the access rules through a
 * callback, so a test can change them while it runs.
 */
#include "media_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>

#include <fmt/format.h>

#include "db/catalogue_statements.h"
#include "tessil/text.h"

namespace fs = std::filesystem;

namespace pairwick::testing {

MediaServerFixture::MediaServerFixture() {
    for (auto& dir : {data_dir(), temp_dir(), scan_dir(), outside_dir()})
        fs::create_directories(dir);
    m_db = open_catalogue((data_dir() / "vectors.db").string()).release_value();
    // The callback holds a plain pointer to the fixture. The server is the last member declared,
    // so it is destroyed before the state the callback reads.
    MediaAccessSource source = [this] { return access(); };
    m_server = MediaServer::start(folders(), source).release_value();
}

std::optional<MediaAccess> MediaServerFixture::access() const {
    // Adding the scan counter changes the version even when only the stored scan has changed.
    return MediaAccess{
        .db = m_db,
        .last_scan_roots = [this]() -> std::optional<std::vector<std::string>> {
            if (!m_scan_stored)
                return std::nullopt;
            return std::vector<std::string>{scan_dir().string()};
        },
        .version = [this] { return catalogue_commits(*m_db) + m_scans_stored.load(); },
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
    // Drops the time, which ends at the first space. A line without a space stays whole, because
    // npos + 1 wraps to 0.
    while (std::getline(in, line))
        events.push_back(line.substr(line.find(' ') + 1));
    in.close();
    fs::remove(log);
    return events;
}

} // namespace pairwick::testing
