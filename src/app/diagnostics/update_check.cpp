/*
 * Asks the update endpoint for the newest version over libcurl and accepts the answer only if it
 * has the strict three-group form. The coroutine puts the command on the blocking pool, the
 * command calls the fetch, and an error at any step travels back up in place of the JSON string. A
 * reply that parses as JSON but lacks a usable version gives one fixed error word, while
 * transport, status and parse failures carry descriptive text.
 */
#include "app/diagnostics/update_check.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace pairwick {

namespace {

constexpr std::string_view kBadVersion = "BAD_VERSION";

struct EasyCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl may deliver one body in several pieces, so each call appends. Returning a number other
// than the bytes offered would make libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void ensure_curl_initialised() {
    static std::once_flag once;
    // Exchanges can start on several pool threads at once; call_once makes the later ones wait
    // until the global set-up has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string client_error_text(CURLcode code, const char* detail) {
    // The buffer stays empty when libcurl has nothing more specific to say; the generic text for
    // the code is used then.
    if (detail && detail[0])
        return detail;
    return curl_easy_strerror(code);
}

} // namespace

bool is_version_text(std::string_view text) {
    int groups = 0;
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        std::string_view group =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        // Rejects doubled, leading and trailing dots, since each leaves an empty group: "1.2."
        // ends with one. "1.20.3" passes with three groups, "1.20" fails the final count with two,
        // and "12345.0.0" fails here on length.
        if (group.empty() || group.size() > 4)
            return false;
        for (char c : group) {
            if (c < '0' || c > '9')
                return false;
        }
        ++groups;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return groups == 3;
}

tessil::ErrorOr<std::string> fetch_latest_version(std::string_view endpoint,
                                                  std::chrono::milliseconds timeout) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
    if (!curl)
        return tessil::Error("failed to create the HTTP client");
    CURL* handle = curl.get();

    std::string url = fmt::format("{}/api/latest?product={}", endpoint, kUpdateProductWord);
    // The first request may use the endpoint's own scheme; every redirect must be https.
    std::string scheme(endpoint.substr(0, endpoint.find("://")));
    // A redirect must be allowed by this list as well as by the redirect list, so an "http"
    // endpoint gets "http,https"; with "http" alone, a redirect to https would be refused.
    std::string protocols = scheme == "https" ? "https" : scheme + ",https";
    std::string body;
    char detail[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for its time-outs, which is needed because this runs on
    // pool threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Stops at the status line of 400-599 instead of reading an error page.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

    CURLcode code = curl_easy_perform(handle);
    // CURLOPT_FAILONERROR turns an error status into this code, so the number has to be read back
    // from the handle.
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return tessil::Error::formatted("HTTP status {} for url ({})", status, url);
    }
    if (code != CURLE_OK)
        return tessil::Error(client_error_text(code, detail));

    tessil::Json reply;
    // The parser reports malformed text, including an empty body, by throwing; the exception is
    // turned into an error value here.
    try {
        reply = tessil::Json::parse(body);
    } catch (const tessil::Json::exception& error) {
        return tessil::Error::formatted("error decoding response body: {}", error.what());
    }
    if (!reply.is_object())
        return tessil::Error(std::string(kBadVersion));
    auto member = reply.find("version");
    if (member == reply.end() || !member->is_string())
        return tessil::Error(std::string(kBadVersion));
    std::string version = member->get<std::string>();
    if (!is_version_text(version))
        return tessil::Error(std::string(kBadVersion));
    return version;
}

tessil::ErrorOr<tessil::Json> latest_version_command(std::string_view endpoint) {
    return tessil::Json(TRY(fetch_latest_version(endpoint)));
}

// The endpoint is taken by value so that the coroutine owns its text even if the caller's string
// is gone before the task runs.
tessil::Task<tessil::ErrorOr<tessil::Json>> latest_version_task(std::string endpoint) {
    // Named task and a copied capture: GCC 12 destroys temporaries of a co_await expression
    // twice.
    auto job = tessil::run_blocking([endpoint] { return latest_version_command(endpoint); });
    co_return co_await std::move(job);
}

} // namespace pairwick
