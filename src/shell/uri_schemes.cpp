/*
 * Serves the web view's custom URI schemes. Requests for "app" are answered at once from the
 * compiled-in assets, while those of the registered schemes are copied into a SchemeRequest and
 * passed to a handler with a StreamResponder, which may answer later from another thread. Both
 * ways end in finish_request, and a late answer is first brought back to the main thread. The
 * callbacks keep a plain pointer to the AppCore, so it must outlive the requests.
 */
#include "shell/uri_schemes.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "shell/app_core.h"
#include "shell/glib_ptr.h"

namespace pairwick {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Content-Type goes to the response's own field and to its headers: once headers are set, the
// engine takes the type from them alone, and without it a style sheet loads with no rules (the
// page sends nosniff).
void finish_request(WebKitURISchemeRequest* request, GInputStream* body, size_t size, int status,
                    const Headers& headers) {
    GObjectPtr<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(body, static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(status), nullptr);
    // The response takes this one over.
    SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
        soup_message_headers_append(fields, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer.get(), fields);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    // The engine reads the stream after this function has returned, so g_bytes_new copies the body
    // and the stream holds its own reference to that copy.
    GlibPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(response.body.data(), response.body.size()));
    GObjectPtr<GInputStream> body(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_request(request, body.get(), response.body.size(), response.status, response.headers);
}

// --- "app": the embedded front end -----------------------------------------------------------

// app://localhost/{key}
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    const EmbeddedAsset* asset = nullptr;
    // G_URI_FLAGS_ENCODED leaves percent escapes in the path as they are, so the asset key is
    // compared in its escaped form. A URI that does not parse or has another host ends in the 404
    // below.
    GlibPtr<GUri, g_uri_unref> uri(
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr));
    if (uri && g_strcmp0(g_uri_get_host(uri.get()), "localhost") == 0) {
        std::string key = g_uri_get_path(uri.get());
        if (key.empty() || key == "/")
            key = "/index.html";
        asset = core->context.assets.find(key);
    }
    if (asset == nullptr) {
        finish_request(request, SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}});
        return;
    }
    // The bytes are compiled in: the stream reads them where they are.
    GObjectPtr<GInputStream> body(g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
    Headers headers{{"Content-Type", std::string(asset->mime_type)},
                    {"X-Content-Type-Options", "nosniff"}};
    // Comparing just the first nine characters also catches a type with parameters, such as
    // "text/html; charset=utf-8".
    if (asset->mime_type.substr(0, 9) == "text/html")
        headers.emplace_back("Content-Security-Policy", core->content_security_policy);
    finish_request(request, body.get(), asset->bytes.size(), 200, headers);
}

// --- Asynchronous schemes --------------------------------------------------------------------

class StreamResponder final : public SchemeResponder {
  public:
    // Takes its own reference to the request, which keeps it alive after the scheme callback
    // returns. `main_thread` is kept by reference and must outlive the responder.
    StreamResponder(const MainThread& main_thread, WebKitURISchemeRequest* request)
        : m_main_thread(main_thread), m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    // A handler that drops its last reference without answering would leave the page's request
    // pending, so the 500 is sent from here.
    ~StreamResponder() override {
        if (!m_answered.load())
            respond(SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}});
    }

    void respond(SchemeResponse response) override {
        // The exchange lets exactly one caller through, even when two threads answer together, so
        // m_request is moved out once.
        if (m_answered.exchange(true))
            return;
        // The closure owns the request and the response and does not use `this`, so it can still
        // run after the responder is gone, as it must when the destructor posts it.
        m_main_thread.run_or_post([request = std::move(m_request), response = std::move(response)] {
            finish_request(request.get(), response);
        });
    }

  private:
    const MainThread& m_main_thread;
    GObjectPtr<WebKitURISchemeRequest> m_request;
    std::atomic<bool> m_answered{false};
};

// One per registered scheme, freed by the destroy callback given at registration.
struct SchemeRegistration {
    AppCore* core;
    SchemeHandler handler;
};

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* registration = static_cast<SchemeRegistration*>(data);
    SchemeRequest parsed;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request))
        parsed.method = method;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request))
        parsed.uri = uri;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // The callback is a plain C function pointer and cannot capture, so `parsed` travels as
        // its user data.
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
            },
            &parsed);
    }
    AppCore* core = registration->core;
    // The handler receives the only reference; whatever it does not keep is released when it
    // returns, which then answers 500.
    auto responder = std::make_shared<StreamResponder>(core->main_thread, request);
    registration->handler(core->handle(), std::move(parsed), std::move(responder));
}

} // namespace

// "default-src 'self';" becomes "default-src 'self'; connect-src 'self' stream: ...;", and an
// empty policy becomes the connect-src directive alone. A policy that already names connect-src
// comes back unchanged, so it must list these channels itself if the page needs them.
std::string page_security_policy(std::string policy) {
    if (policy.find("connect-src") == std::string::npos) {
        if (!policy.empty() && policy.back() != ' ')
            policy += ' ';
        policy += "connect-src 'self' stream: http://127.0.0.1:* http://localhost:*;";
    }
    return policy;
}

void register_uri_schemes(AppCore& core) {
    WebKitWebContext* context = core.web_context.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, &core, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    for (auto& [name, handler] : core.schemes) {
        // The handler is copied, so the registration does not depend on the entry in core.schemes
        // afterwards.
        auto* registration = new SchemeRegistration{&core, handler};
        webkit_web_context_register_uri_scheme(
            context, name.c_str(), on_custom_scheme, registration,
            [](gpointer data) { delete static_cast<SchemeRegistration*>(data); });
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
}

// Returns the first match when a header is repeated. The sizes are compared first because `name`
// need not end in NUL and a prefix must not match: "Range" finds "range" (5 and 5) but not
// "Range-Unit" (5 and 10).
std::optional<std::string> SchemeRequest::header(std::string_view name) const {
    for (auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            g_ascii_strncasecmp(key.c_str(), name.data(), name.size()) == 0)
            return value;
    }
    return std::nullopt;
}

} // namespace pairwick
