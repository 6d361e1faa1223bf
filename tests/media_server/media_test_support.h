#pragma once

// A media server over real folders and a real catalogue, and a raw HTTP/1.1 client for it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/catalogue_db.h"
#include "media_server/media_server.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"

namespace pairwick::testing {

// data/ (with vectors.db), tmp/ (the temporary folder), scan/ (the last scan's root) and
// outside/ under one temporary folder, served by a media server.
class MediaServerFixture {
  public:
    MediaServerFixture();

    std::filesystem::path data_dir() const { return m_root / "data"; }
    std::filesystem::path temp_dir() const { return m_root / "tmp"; }
    std::filesystem::path scan_dir() const { return m_root / "scan"; }
    std::filesystem::path outside_dir() const { return m_root / "outside"; }
    MediaFolders folders() const { return {data_dir(), temp_dir()}; }
    std::optional<MediaAccess> access() const;
    CatalogueDb& db() { return *m_db; }
    void add_catalogue_row(const std::filesystem::path& path);
    // Each stores another last scan, as far as the access rules can tell.
    void forget_last_scan() {
        m_scan_stored = false;
        ++m_scans_stored;
    }
    void restore_last_scan() {
        m_scan_stored = true;
        ++m_scans_stored;
    }

    MediaServer& server() { return *m_server; }
    // The base URL's path: "/{token}".
    std::string token_path() const;
    std::string vfile_target(const std::filesystem::path& path) const;
    // One request on a fresh connection.
    RawReply get(const std::string& target, const std::vector<std::string>& headers = {},
                 std::string_view method = "GET");
    // The access log's events (without their times), and forgets them.
    std::vector<std::string> take_log_events();

  private:
    TempFolder m_root;
    std::shared_ptr<CatalogueDb> m_db;
    std::atomic<bool> m_scan_stored{true};
    std::atomic<uint64_t> m_scans_stored{0};
    std::unique_ptr<MediaServer> m_server;
};

} // namespace pairwick::testing
