#pragma once

// A request of a custom URI scheme ("stream") as its handler sees it, and the slot it answers in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pairwick {

class AppHandle;

struct SchemeRequest {
    std::string method;
    // The full request URI ("stream://localhost/...").
    std::string uri;
    // Header names as the engine gives them; lookup through header() ignores case.
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    // Content-Type goes here like any other header.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<uint8_t> body;
};

// The answer slot of one scheme request. respond() may be called once, from any thread, at any
// later time; later calls are ignored. A responder dropped without an answer answers 500.
class SchemeResponder {
  public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

// Called on the main thread for every request of the scheme; must return at once and leave the
// work to tasks or the blocking pool.
using SchemeHandler =
    std::function<void(const AppHandle&, SchemeRequest, std::shared_ptr<SchemeResponder>)>;

} // namespace pairwick
