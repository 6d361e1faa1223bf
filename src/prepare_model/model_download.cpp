/*
 * Downloads one model file into memory and gives it its final name only after it has been checked
 * for size, written to a part file and synced. A large enough file already in place ends the work
 * before any network use. The libcurl callbacks fill one Transfer during the blocking call, and
 * the code after the call reads it to choose the error text. The coroutine at the end only moves
 * this blocking work to the pool.
 */
#include "prepare_model/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "onnx_engine/siglip_engine.h"
#include "tessil/fd.h"

namespace pairwick {

namespace {

// Sizes in the messages are divided by this as integers: 1,572,864 bytes show as 1.
constexpr uint64_t kMebibyte = 1'048'576;

// Lives on the stack of the download call, which outlasts the transfer that writes to it through a
// raw pointer.
struct Transfer {
    std::string body;
    std::string status_line;
    // Must be set before the transfer: with 0 the first byte received would already be over the
    // cap.
    uint64_t max_body_bytes = 0;
    // Tells a stop at the cap from other failures that end in CURLE_WRITE_ERROR.
    bool over_cap = false;
};

// The size is tested before the append, so the body never grows past the cap. With a cap of 10 and
// 8 bytes held, a chunk of 2 is taken and a chunk of 3 ends the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->body.size() + size * count > transfer->max_body_bytes) {
        transfer->over_cap = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// libcurl passes the header lines of each response, redirects included, so a later status line
// replaces the earlier one and the final answer's line remains. Returning less than the full
// length would abort the transfer.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        static_cast<Transfer*>(user)->status_line = std::string(line);
    }
    return size * count;
}

// "404 Not Found" from the last status line; the code alone when there is no phrase.
std::string status_display(long code, const std::string& status_line) {
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the phrase starts at 13. "HTTP/2
    // 404" has no second space and gives the code alone.
    size_t first = status_line.find(' ');
    if (first != std::string::npos) {
        size_t second = status_line.find(' ', first + 1);
        if (second != std::string::npos && second + 1 < status_line.size())
            return fmt::format("{} {}", code, status_line.substr(second + 1));
    }
    return fmt::format("{}", code);
}

std::string network_error(std::string_view error, const std::string& url) {
    return fmt::format(
        "Сеть/HTTP ошибка скачивания SigLIP: {}. Проверьте подключение к интернету и что "
        "файл модели опубликован по адресу {}.",
        error, url);
}

// A rename is durable only once the folder that holds the new name is synced.
tessil::ErrorOr<void> sync_folder(const std::filesystem::path& folder) {
    tessil::OwnedFd fd(tessil::retry_on_interrupt([&] {
        return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    // The fsync runs only on a valid descriptor, so errno belongs to whichever of the two calls
    // failed.
    if (!fd.valid() || tessil::retry_on_interrupt([&] { return ::fsync(fd.get()); }) != 0)
        return tessil::Error::formatted("fsync: {}", tessil::os_error_text(errno));
    return {};
}

} // namespace

// Takes the error as a value, so the message does not depend on errno still being unchanged.
tessil::ErrorOr<void> rename_part_file(int rename_error, const std::filesystem::path& model_path) {
    if (rename_error == 0)
        return {};
    return tessil::Error::formatted("Переименование в {}: {}", model_path.string(),
                                    tessil::os_error_text(rename_error));
}

tessil::ErrorOr<std::string> download_siglip_model_from(const std::filesystem::path& folder,
                                                        const std::string& url,
                                                        uint64_t max_body_bytes) {
    // An empty folder is the current one, which exists: creating "" would fail.
    std::error_code folder_error;
    if (!folder.empty())
        std::filesystem::create_directories(folder, folder_error);
    if (!folder.empty() && (folder_error || !std::filesystem::is_directory(folder))) {
        std::string reason =
            folder_error ? tessil::os_error_text(folder_error.message(), folder_error.value())
                         : tessil::os_error_text(EEXIST);
        return tessil::Error::formatted("Не удалось создать {}: {}", folder.string(), reason);
    }
    const std::filesystem::path model_path = folder / kSiglipModelFileName;
    // The part file sits in the same folder because a rename cannot cross file systems.
    const std::filesystem::path part_path = folder / fmt::format("{}.part", kSiglipModelFileName);

    // The engine refuses anything under its minimum, so that is what counts as present here.
    struct stat status {};
    // stat follows links, so a link to a large enough regular file counts as present. A smaller
    // file is downloaded again and replaced by the rename.
    if (::stat(model_path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) >= kSiglipMinModelBytes)
        return fmt::format("SigLIP уже на месте: {} ({} МБ)", model_path.string(),
                           static_cast<uint64_t>(status.st_size) / kMebibyte);

    // The deleter frees the handle on every return below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return tessil::Error(network_error("не удалось создать HTTP-клиент", url));
    Transfer transfer;
    transfer.max_body_bytes = max_body_bytes;
    // Zeroed so that an empty text means libcurl gave no detail, and the general text of the code
    // is used instead.
    char curl_error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may never leave TLS.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, static_cast<long>(kMaxModelRedirects));
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    // This runs on a pool thread, and libcurl must not use signals for its timeouts in a program
    // with several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // This refuses a body whose announced length is too large before it is read; collect_body
    // enforces the cap when no length was announced.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(max_body_bytes));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    CURLcode result = curl_easy_perform(curl.get());
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK) {
        std::string text =
            curl_error[0] ? std::string(curl_error) : std::string(curl_easy_strerror(result));
        // Tested before the status: a stop at the cap is also a write error, often under a 2xx
        // code, and would otherwise be reported as a broken body.
        if (transfer.over_cap || result == CURLE_FILESIZE_EXCEEDED)
            return tessil::Error::formatted("Чтение тела ответа: ответ больше {} байт",
                                            max_body_bytes);
        // A status arrived, so the request itself went through: only the body broke off.
        if (code >= 200 && code < 300 &&
            (result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE ||
             result == CURLE_WRITE_ERROR || result == CURLE_OPERATION_TIMEDOUT))
            return tessil::Error::formatted("Чтение тела ответа: {}", text);
        return tessil::Error(network_error(text, url));
    }
    // libcurl counts a 404 as a successful transfer unless told otherwise, so the status needs its
    // own check.
    if (code < 200 || code > 299)
        return tessil::Error::formatted("Сервер вернул {}. Файл модели ещё не опубликован по "
                                        "адресу {}. Выложите экспорт зрительной части "
                                        "SigLIP base patch16-224: huggingface-cli upload "
                                        "Xenova/siglip-base-patch16-224 siglip_vision.onnx "
                                        "onnx/vision_model.onnx",
                                        status_display(code, transfer.status_line), url);
    // Catches a short page that was served with a success status in place of the model.
    if (transfer.body.size() < kSiglipMinModelBytes)
        return tessil::Error::formatted(
            "Скачано всего {} байт — файл повреждён или это не модель. Ожидалось >{} МБ.",
            transfer.body.size(), kSiglipMinModelBytes / kMebibyte);

    // O_TRUNC empties a part file left by an earlier attempt.
    tessil::OwnedFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid())
        return tessil::Error::formatted("Создание {}: {}", part_path.string(),
                                        tessil::os_error_text(errno));
    if (int error = tessil::write_all(fd.get(), transfer.body); error != 0)
        return tessil::Error::formatted("Запись {}: {}", part_path.string(),
                                        tessil::os_error_text(error));
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (tessil::retry_on_interrupt([&] { return ::fsync(fd.get()); }) != 0)
        return tessil::Error::formatted("fsync: {}", tessil::os_error_text(errno));
    fd.reset();
    const int rename_error = ::rename(part_path.c_str(), model_path.c_str()) == 0 ? 0 : errno;
    TRY(rename_part_file(rename_error, model_path));
    // When this fails the model already has its final name, so the next call finds it present.
    TRY(sync_folder(folder));
    return fmt::format("SigLIP скачан: {} ({} МБ)", model_path.string(),
                       transfer.body.size() / kMebibyte);
}

tessil::Task<tessil::ErrorOr<std::string>> download_siglip_model(std::filesystem::path folder) {
    // The lambda owns the folder, so the pool thread does not depend on the coroutine's parameter.
    auto job = tessil::run_blocking([folder = std::move(folder)] {
        return download_siglip_model_from(folder, std::string(kSiglipModelUrl));
    });
    co_return co_await std::move(job);
}

} // namespace pairwick
