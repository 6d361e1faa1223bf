#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http_get.h"
#include "shell/asset_server.h"

namespace fs = std::filesystem;
using namespace pairwick;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "shell-assets-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string header_value(const std::string& headers, const std::string& name) {
    auto at = headers.find(name + ": ");
    if (at == std::string::npos)
        return {};
    auto end = headers.find("\r\n", at);
    return headers.substr(at + name.size() + 2, end - at - name.size() - 2);
}

class AssetServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(m_root.path / "scope" / "sub dir" / "clip é.mp4", "0123456789");
        write_file(m_root.path / "scope" / "empty.bin", "");
        write_file(m_root.path / "outside" / "secret.txt", "secret");
        fs::create_symlink(m_root.path / "outside" / "secret.txt",
                           m_root.path / "scope" / "link.txt");
        m_scope->allow_directory(m_root.path / "scope");
        m_server = AssetServer::start(m_scope).release_value();
    }

    std::string url(const fs::path& path) { return m_server->url_for(path); }

    TempFolder m_root;
    std::shared_ptr<AssetScope> m_scope = std::make_shared<AssetScope>();
    std::unique_ptr<AssetServer> m_server;
};

} // namespace

TEST_F(AssetServerTest, serves_single_byte_ranges_of_files_in_scope) {
    auto file = m_root.path / "scope" / "sub dir" / "clip é.mp4";
    struct Case {
        std::string range;
        long status;
        std::string body;
        std::string content_range;
    };
    const Case cases[] = {
        {"", 200, "0123456789", ""},
        {"0-3", 206, "0123", "bytes 0-3/10"},
        {"4-", 206, "456789", "bytes 4-9/10"},
        {"-3", 206, "789", "bytes 7-9/10"},
        {"8-100", 206, "89", "bytes 8-9/10"},
        {"-50", 206, "0123456789", "bytes 0-9/10"},
        {"10-", 416, "", "bytes */10"},
        {"0-1,4-5", 200, "0123456789", ""}, // several ranges: the whole file
        {"abc", 200, "0123456789", ""},     // malformed: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto answer = http_request(url(file), c.range);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(header_value(answer.headers, "Content-Range"), c.content_range);
        if (c.status != 416) {
            EXPECT_EQ(header_value(answer.headers, "Content-Type"), "video/mp4");
        }
    }
    auto head = http_request(url(file), "2-3", true);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(header_value(head.headers, "Content-Length"), "2");
    EXPECT_EQ(http_request(url(m_root.path / "scope" / "empty.bin"), "0-").status, 416);
    EXPECT_EQ(http_request(url(m_root.path / "scope" / "empty.bin")).status, 200);
}

TEST_F(AssetServerTest, refuses_paths_outside_the_scope_and_reports_missing_files) {
    auto base = m_server->base_url();
    struct Case {
        std::string url;
        long status;
    };
    const Case cases[] = {
        {url(m_root.path / "outside" / "secret.txt"), 403},
        {url(m_root.path / "scope" / "link.txt"), 403}, // a link leading out of the scope
        {url(m_root.path / "scope" / ".." / "outside" / "secret.txt"), 403},
        {url(m_root.path / "scope"), 403}, // the folder itself is not inside it
        {url(m_root.path / "scope" / "missing.jpg"), 404},
        {url(m_root.path / "scope" / "sub dir"), 404}, // a folder is no file
        {base + "relative%2Fpath", 400},
        {base + url(m_root.path / "scope" / "empty.bin").substr(base.size()) + "%00", 400},
        {base + "%2Ftmp%2", 400},
        {base.substr(0, base.size() - 39) + std::string(32, '0') + "/asset/" +
             url(m_root.path / "scope" / "empty.bin").substr(base.size()),
         404}, // wrong token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = http_request(c.url);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(http_request(url(m_root.path / "scope" / "empty.bin"), {}, false, "DELETE").status,
              405);
}

TEST_F(AssetServerTest, a_folder_added_at_run_time_is_served) {
    auto file = m_root.path / "outside" / "secret.txt";
    EXPECT_EQ(http_request(url(file)).status, 403);
    m_scope->allow_directory(m_root.path / "outside");
    auto answer = http_request(url(file));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "secret");
}
