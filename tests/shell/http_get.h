#pragma once

#include <string>

// A plain loopback HTTP request for the shell tests (libcurl).
struct HttpAnswer {
    long status = 0;
    std::string headers;
    std::string body;
};

HttpAnswer http_request(const std::string& url, const std::string& range = {}, bool head = false,
                        const std::string& method = {}, const std::string& body = {});
