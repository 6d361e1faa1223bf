/*
 * Downloads a model from a loopback HTTP server and checks both the returned text and what is left
 * in the folder. A test supplies a handler for the requests, passes the server's address to
 * download_siglip_model_from and then inspects the recorded requests and files. The fsync defined
 * here replaces the C library's for the whole program and logs the path behind each descriptor, so
 * one test can compare the order of flushes. Messages are compared in Russian, as the program
 * words them.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "onnx_engine/siglip_engine.h"
#include "prepare_model/model_download.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/temp_folder.h"
#include "tessil/runtime.h"

namespace {

// Every fsync of this test program passes through here, so a test sees what the download
// flushed, in order, by path.
std::mutex g_synced_mutex;
// Paths in the order of the calls, guarded by g_synced_mutex because a flush may come from another
// thread. It collects over the whole run, so a test clears it before the step it watches.
std::vector<std::string> g_synced;

} // namespace

// Defined in the executable with C linkage, this is the symbol the dynamic linker finds before the
// library's own.
extern "C" int fsync(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // The link gives the file's name at the moment of the flush, so a later rename does not alter
    // the record. readlink writes no terminator, which is why the string is built from the
    // returned length.
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length > 0) {
        std::lock_guard lock(g_synced_mutex);
        g_synced.emplace_back(target, static_cast<size_t>(length));
    }
    // The raw system call avoids calling this function again without end. It still returns -1 and
    // sets errno on failure, as callers of fsync expect.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace pairwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

test::HttpResponse status(int code) {
    test::HttpResponse response;
    response.status = code;
    return response;
}

// A body of `size` bytes whose byte i is i mod 251, produced as it is sent.
test::HttpResponse patterned_body(uint64_t size) {
    test::HttpResponse response;
    response.content_length = size;
    // The size is captured by value because the response outlives this function's parameters.
    response.body_source = [size](uint64_t offset, char* buffer, size_t capacity) -> size_t {
        // Returning 0 marks the end of the body.
        if (offset >= size)
            return 0;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, size - offset));
        // Each byte depends on its absolute offset only, however the server cuts the body into
        // pieces. As 251 does not divide a power of two, a block written 4096 bytes off shows up
        // as values shifted by 80.
        for (size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<char>((offset + i) % 251);
        return n;
    };
    return response;
}

// Growing an empty file leaves a hole that reads as zeros and takes almost no disk space. This can
// pass for a model because one already in place is accepted by its size, whatever it contains.
void make_sparse_file(const fs::path& path, uint64_t size) {
    testing::write_file(path, "");
    fs::resize_file(path, size);
}

TEST(ModelDownload, a_complete_model_in_place_needs_no_network) {
    testing::TempFolder folder;
    test::LoopbackHttpServer server([](const test::HttpRequest&) { return status(500); });
    const fs::path model = folder / "siglip_vision.onnx";
    // Exactly the minimum counts as complete. The 500 from the server would turn a needless
    // request into an error.
    make_sparse_file(model, kSiglipMinModelBytes);
    auto result = download_siglip_model_from(folder.path(), server.base_url() + "/model");
    ASSERT_FALSE(result.is_error()) << result.error().text();
    EXPECT_EQ(result.value(), fmt::format("SigLIP уже на месте: {} (300 МБ)", model.string()));
    EXPECT_TRUE(server.requests().empty());

    // The program's own entry: the compiled-in address is never reached for a present model.
    auto entry = tessil::block_on(download_siglip_model(folder.path()));
    ASSERT_FALSE(entry.is_error()) << entry.error().text();
    EXPECT_EQ(entry.value(), result.value());
}

TEST(ModelDownload, a_model_under_the_engine_minimum_is_fetched_again) {
    testing::TempFolder folder;
    test::LoopbackHttpServer server([](const test::HttpRequest&) { return status(404); });
    const fs::path model = folder / "siglip_vision.onnx";
    // One byte less than the accepted size in the test above, which pins the limit from both
    // sides.
    make_sparse_file(model, kSiglipMinModelBytes - 1);
    auto result = download_siglip_model_from(folder.path(), server.base_url() + "/model");
    ASSERT_TRUE(result.is_error());
    EXPECT_THAT(result.error().text(), StartsWith("Сервер вернул 404 Not Found"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().method, "GET");
    // The smaller file is neither removed nor replaced, and nothing else is written.
    EXPECT_EQ(fs::file_size(model), kSiglipMinModelBytes - 1);
    EXPECT_FALSE(fs::exists(folder / "siglip_vision.onnx.part"));
}

TEST(ModelDownload, a_short_body_is_refused_without_writing) {
    testing::TempFolder folder;
    test::LoopbackHttpServer server(
        [](const test::HttpRequest&) { return patterned_body(10 * 1048576); });
    auto result = download_siglip_model_from(folder.path(), server.base_url() + "/model");
    ASSERT_TRUE(result.is_error());
    // The announced 10 * 1048576 = 10485760 bytes all arrive, so it is the check of the size that
    // refuses them and not a broken transfer.
    EXPECT_EQ(result.error().text(),
              "Скачано всего 10485760 байт — файл повреждён или это не модель. Ожидалось >300 МБ.");
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(ModelDownload, a_complete_download_is_synced_then_renamed_into_place) {
    // 300 MB through the page cache to the disk costs seconds on a busy machine; memory-backed
    // storage keeps the test quick (the sync still runs).
    testing::TempFolder folder(fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path());
    // The excess makes the size check below distinguish this body from one cut off at the minimum.
    const uint64_t size = kSiglipMinModelBytes + 12345;
    test::LoopbackHttpServer server(
        [size](const test::HttpRequest&) { return patterned_body(size); });
    // Neither folder exists yet, so the download has to create both levels.
    const fs::path target = folder / "models" / "nested";
    {
        std::lock_guard lock(g_synced_mutex);
        g_synced.clear();
    }
    auto result = download_siglip_model_from(target, server.base_url() + "/model");
    ASSERT_FALSE(result.is_error()) << result.error().text();
    const fs::path model = target / "siglip_vision.onnx";
    // The file is flushed under its temporary name, then the folder that holds the new name.
    {
        std::lock_guard lock(g_synced_mutex);
        // Flushing the data before the rename keeps a crash from leaving the final name on an
        // incomplete file; flushing the folder makes the rename itself last. Comparing the whole
        // list also rules out further flushes.
        EXPECT_EQ(g_synced, (std::vector<std::string>{(target / "siglip_vision.onnx.part").string(),
                                                      target.string()}));
    }
    EXPECT_EQ(result.value(), fmt::format("SigLIP скачан: {} (300 МБ)", model.string()));
    EXPECT_EQ(fs::file_size(model), size);
    EXPECT_FALSE(fs::exists(target / "siglip_vision.onnx.part"));
    std::ifstream in(model, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - 3));
    char tail[3];
    in.read(tail, 3);
    // The last three bytes must continue the pattern at their offsets, which a file of the right
    // size but with a lost or shifted end would not. The unsigned cast keeps values above 127
    // positive.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<unsigned char>(tail[i]), (size - 3 + i) % 251);
}

// "" is handed on unchanged from the command line and means the current folder.
TEST(ModelDownload, an_empty_folder_is_the_current_one) {
    testing::TempFolder folder;
    test::LoopbackHttpServer server([](const test::HttpRequest&) { return status(404); });
    auto url = server.base_url() + "/model";
    // The current folder belongs to the whole process, so chdir runs in a child and the other
    // tests keep theirs. The child hands back one string, so both outcomes are joined with a line
    // break.
    auto outcome = testing::run_in_child([&] {
        if (::chdir(folder.path().c_str()) != 0)
            return std::string("chdir failed");
        auto missing = download_siglip_model_from("", url);
        make_sparse_file(folder / "siglip_vision.onnx", kSiglipMinModelBytes);
        auto present = download_siglip_model_from("", url);
        return (missing.is_error() ? missing.error().text() : missing.value()) + "\n" +
               (present.is_error() ? present.error().text() : present.value());
    });
    ASSERT_TRUE(outcome.exited_cleanly);
    EXPECT_THAT(outcome.text, StartsWith("Сервер вернул 404 Not Found"));
    // The path is printed without a leading "./" or the folder's full name.
    EXPECT_THAT(outcome.text, HasSubstr("\nSigLIP уже на месте: siglip_vision.onnx (300 МБ)"));
}

// The body is held in memory: a server sending more than the cap is cut off, announced or not.
TEST(ModelDownload, a_body_over_the_cap_is_refused_without_writing) {
    constexpr uint64_t kCap = 1048576;
    testing::TempFolder folder;
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "with Content-Length" : "close-delimited");
        test::LoopbackHttpServer server([announced](const test::HttpRequest&) {
            // Three times the cap. With a Content-Length the excess is known beforehand; without
            // one it shows only by counting what arrives. Both must end in the same message.
            auto response = patterned_body(3 * kCap);
            if (!announced)
                response.content_length.reset();
            return response;
        });
        auto result = download_siglip_model_from(folder.path(), server.base_url() + "/model", kCap);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text(), "Чтение тела ответа: ответ больше 1048576 байт");
        EXPECT_TRUE(fs::is_empty(folder.path()));
    }
}

TEST(ModelDownload, failures_before_the_transfer_name_their_cause) {
    testing::TempFolder folder;
    test::LoopbackHttpServer server([&](const test::HttpRequest& request) {
        test::HttpResponse response = status(302);
        // A redirect that would leave TLS is refused.
        response.headers.push_back({"Location", fmt::format("http://127.0.0.1:{}/plain", 1)});
        if (request.path == "/plain")
            return patterned_body(kSiglipMinModelBytes);
        return response;
    });
    // A plain file where the folder should be makes the creation fail. That happens before the
    // network is used, so the server sees no request.
    testing::write_file(folder / "taken", "a file, not a folder");
    auto blocked = download_siglip_model_from(folder / "taken", server.base_url() + "/model");
    ASSERT_TRUE(blocked.is_error());
    EXPECT_THAT(blocked.error().text(),
                StartsWith(fmt::format("Не удалось создать {}: ", (folder / "taken").string())));
    EXPECT_TRUE(server.requests().empty());

    auto redirected = download_siglip_model_from(folder / "models", server.base_url() + "/model");
    ASSERT_TRUE(redirected.is_error());
    EXPECT_THAT(redirected.error().text(), StartsWith("Сеть/HTTP ошибка скачивания SigLIP: "));
    // This single request is the redirected one, since the blocked attempt sent none.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(folder / "models" / "siglip_vision.onnx"));

    auto unreachable = download_siglip_model_from(folder / "models", "http://127.0.0.1:1/model");
    ASSERT_TRUE(unreachable.is_error());
    EXPECT_THAT(unreachable.error().text(), StartsWith("Сеть/HTTP ошибка скачивания SigLIP: "));

    // The outcome of the rename is passed in as an errno value, so a failure can be tested without
    // provoking one; 0 means success even though no such file exists here.
    EXPECT_THAT(rename_part_file(ENOENT, folder / "m.onnx").error().text(),
                HasSubstr(fmt::format("Переименование в {}: ", (folder / "m.onnx").string())));
    EXPECT_FALSE(rename_part_file(0, folder / "m.onnx").is_error());
}

} // namespace
} // namespace pairwick
