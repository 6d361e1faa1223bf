/*
 * Answers HTTP requests on the loopback address with files from the scope, whole or as one byte
 * range. A request passes the method, token, decoding and scope checks before the disk is touched.
 * The file is then pinned and its real path checked again, and a converted copy takes its place
 * where one is needed, before size, type and range are worked out. start() fills the shared state
 * before the server runs, since requests may arrive at once and read it without a lock.
 */
#include "shell/asset_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "tessil/byte_range.h"
#include "tessil/content_type.h"
#include "tessil/fd.h"
#include "tessil/log.h"
#include "tessil/pinned_file.h"
#include "tessil/random.h"
#include "tessil/text.h"

namespace pairwick {

namespace fs = std::filesystem;
using tessil::HttpAnswer;
using tessil::HttpRequestHead;

namespace {

// The page shows images and documents through this endpoint too; media types come from the
// table the media server shares.
std::string_view asset_mime_type(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".png", "image/png"},         {".gif", "image/gif"},
        {".webp", "image/webp"},       {".bmp", "image/bmp"},
        {".svg", "image/svg+xml"},     {".avif", "image/avif"},
        {".pdf", "application/pdf"},   {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
    };
    std::string ext = path.extension().string();
    // The cast matters: tolower is undefined for the negative values a plain char can hold in a
    // non-ASCII name.
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Looked up before the shared table, so these entries win. The extension keeps its dot:
    // photo.PNG is compared as ".png".
    for (auto& [suffix, type] : kTypes) {
        if (ext == suffix)
            return type;
    }
    return tessil::mime_type_for_path(path.native());
}

void log_conversion_failure(const tessil::Error& error) {
    tessil::log_error_line(fmt::format("[asset] cannot convert for display: {}", error.text()));
}

} // namespace

struct AssetServer::State {
    std::shared_ptr<AssetScope> scope;
    // May be null, in which case files are served as they are.
    std::shared_ptr<ConvertedAssets> converted;
    // Made once in start() and part of each URL, so URLs from an earlier server stop working.
    std::string token;
    // Assigned after its threads have started, so answer() must not use it; the other fields are
    // complete by then.
    std::unique_ptr<tessil::LoopbackHttpServer> server;

    HttpAnswer answer(const HttpRequestHead& request) const;
};

HttpAnswer AssetServer::State::answer(const HttpRequestHead& request) const {
    HttpAnswer result;
    // Refusals carry the CORS header too, so the page's fetch sees the status instead of a
    // network error.
    auto plain = [&](unsigned status, tessil::HttpHeaders extra = {}) {
        // Fills and moves out the shared result, so a call has to be the last thing answer() does.
        result.status = status;
        result.headers = std::move(extra);
        bool has_origin = false;
        for (auto& [name, value] : result.headers)
            has_origin = has_origin || name == "Access-Control-Allow-Origin";
        // The preflight answer brings its own origin header; a second one would make the browser
        // reject the response.
        if (!has_origin)
            result.headers.emplace_back("Access-Control-Allow-Origin", "app://localhost");
        return std::move(result);
    };
    // The page's fetch with a Range header is preflighted.
    if (request.method == "OPTIONS")
        return plain(204, {{"Access-Control-Allow-Origin", "app://localhost"},
                           {"Access-Control-Allow-Methods", "GET, HEAD"},
                           {"Access-Control-Allow-Headers", "Range"},
                           {"Access-Control-Max-Age", "600"}});
    if (request.method != "GET" && request.method != "HEAD")
        return plain(405, {{"Allow", "GET, HEAD"}});

    std::string_view target = request.target;
    // Cut before decoding, so a "?" or "#" that belongs to a file name must arrive
    // percent-encoded.
    auto query = target.find_first_of("?#");
    if (query != std::string_view::npos)
        target = target.substr(0, query);
    // /{token}/asset/{encoded path}
    if (target.size() < 1 || target.front() != '/')
        return plain(400);
    target.remove_prefix(1);
    // For /T/asset/%2Fpics%2Fa.png the token is T and the rest decodes to /pics/a.png. Splitting
    // comes before decoding, so encoded slashes cannot be taken for separators.
    auto slash = target.find('/');
    if (slash == std::string_view::npos ||
        !tessil::equal_in_constant_time(target.substr(0, slash), token))
        return plain(404);
    target.remove_prefix(slash + 1);
    constexpr std::string_view kAsset = "asset/";
    if (target.substr(0, kAsset.size()) != kAsset)
        return plain(404);
    auto decoded =
        tessil::percent_decode(target.substr(kAsset.size()), tessil::BrokenEscape::Refuse);
    if (!decoded)
        return plain(400);
    fs::path path(*decoded);
    if (!path.is_absolute())
        return plain(400);
    // Purely lexical, so a path outside the scope gets 403 whether or not it exists.
    if (!scope->contains(path))
        return plain(403);

    // Judged by the file actually opened, and read from it: a link or folder swapped in after
    // the check cannot lead the read elsewhere.
    auto pinned = tessil::pin_file(path, tessil::PinLinks::Follow);
    // A missing file or a non-folder in the middle of the path is 404; other failures, such as
    // denied permission, are 403.
    if (!pinned.valid())
        return plain(pinned.error == ENOENT || pinned.error == ENOTDIR ? 404 : 403);
    const fs::path& real = pinned.real_path;
    if (!scope->contains(real))
        return plain(403);
    // Tested before the file is opened for reading, so a folder, FIFO or device is turned away
    // without that open.
    if (!S_ISREG(pinned.info.st_mode))
        return plain(404);
    auto opened = tessil::open_pinned_for_reading(pinned);
    if (opened.is_error())
        return plain(403);
    auto file = opened.release_value();
    // Taken from the descriptor that will be read, so the size and the key of a converted copy
    // describe that file.
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return plain(404);
    fs::path served = real;
    if (converted && converted->converts(real)) {
        // A second try covers a copy pruned between its making and its opening.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto copy = converted->copy_of(real, info);
            if (copy.is_error()) {
                log_conversion_failure(copy.error());
                return plain(415);
            }
            // Replaces the source's descriptor. A link under the copy's name fails to open, and a
            // failed first try goes back to copy_of(), which makes a vanished copy again.
            file.reset(::open(copy.value().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (file.valid()) {
                served = copy.release_value();
                break;
            }
        }
        // Reached with no valid file when both tries failed. Otherwise info now describes the
        // copy, whose size the ranges below must use.
        if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return plain(500);
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);

    tessil::HttpHeaders headers = {
        {"Content-Type", std::string(asset_mime_type(served))},
        {"Accept-Ranges", "bytes"},
        {"Access-Control-Allow-Origin", "app://localhost"},
        {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
        {"Cache-Control", "no-cache"},
    };
    auto range_header = request.header("Range");
    // Without a Range header the default value is neither of the two kinds tested below, and the
    // whole file is sent.
    auto range =
        range_header ? tessil::parse_strict_byte_range(*range_header, size) : tessil::StrictRange{};
    if (range.kind == tessil::StrictRangeKind::Unsatisfiable)
        return plain(416, {{"Content-Range", fmt::format("bytes */{}", size)}});
    // For the first 100 of 1000 bytes, offset is 0, length is 100 and Content-Range reads "bytes
    // 0-99/1000", as its last position is inclusive.
    if (range.kind == tessil::StrictRangeKind::Satisfiable) {
        result.status = 206;
        result.offset = range.range.first;
        result.length = range.range.length();
        headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.range.first,
                                                          range.range.last, size));
    } else {
        result.status = 200;
        result.length = size;
    }
    // Added after the choice above, so it gives the length of the part sent and not that of the
    // file.
    headers.emplace_back("Content-Length", std::to_string(result.length));
    result.headers = std::move(headers);
    result.file = std::move(file);
    return result;
}

AssetServer::AssetServer(std::shared_ptr<State> state) : m_state(std::move(state)) {}

AssetServer::~AssetServer() = default;

tessil::ErrorOr<std::unique_ptr<AssetServer>>
AssetServer::start(std::shared_ptr<AssetScope> scope, AssetServerLimits limits,
                   std::shared_ptr<ConvertedAssets> converted) {
    auto state = std::make_shared<State>();
    state->scope = std::move(scope);
    state->converted = std::move(converted);
    state->token = tessil::random_hex(16);
    // The jobs hold the state, not the server: a job still running when it goes keeps the scope.
    auto started = tessil::LoopbackHttpServer::start(
        [state = std::weak_ptr<const State>(state)](const HttpRequestHead& request) {
            auto held = state.lock();
            return held ? held->answer(request) : HttpAnswer{.status = 404};
        },
        limits);
    if (started.is_error())
        return started.error().with_prefix("asset endpoint");
    state->server = started.release_value();
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<AssetServer>(new AssetServer(std::move(state)));
}

uint16_t AssetServer::port() const {
    return m_state->server->port();
}

std::string AssetServer::base_url() const {
    return fmt::format("http://127.0.0.1:{}/{}/asset/", port(), m_state->token);
}

std::string AssetServer::url_for(const fs::path& path) const {
    // The whole path is encoded, slashes included, and answer() decodes it back in one piece.
    return base_url() + tessil::percent_encode_component(path.string());
}

} // namespace pairwick
