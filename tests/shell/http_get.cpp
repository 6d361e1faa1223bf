/*
 * Makes one blocking HTTP request with libcurl, with append gathering body and headers into the
 * answer. When the transfer fails, status stays 0, while text that had already arrived is kept.
 */
#include "http_get.h"

#include <curl/curl.h>

namespace {

size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // Any other count would make libcurl end the transfer with a write error.
    return size * count;
}

} // namespace

HttpAnswer http_request(const std::string& url, const std::string& range, bool head,
                        const std::string& method, const std::string& body) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The star turns proxies off for every host, whatever the environment sets.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!range.empty())
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (head)
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!method.empty())
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    struct curl_slist* headers = nullptr;
    if (!body.empty()) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps only the pointer, so body must outlive the transfer. This also makes the
        // request a POST unless method names another.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}
