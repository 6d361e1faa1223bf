#include "shell/application.h"

#include "tessil/random.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/app_folders.h"
#include "shell/asset_server.h"
#include "shell/ipc_bridge.h"
#include "shell/single_instance.h"
#include "tessil/log.h"

namespace pairwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppOrigin = "app://localhost/";
constexpr std::string_view kRefusedCall = "IPC call refused";
constexpr auto kEvaluateTimeout = std::chrono::seconds(30);


bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin;
}

std::string valid_utf8(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// Queues `fn` on the default main context; never runs it synchronously.
void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

tessil::ErrorOr<GVariant*> to_variant(const tessil::Json& value) {
    switch (value.type()) {
    case tessil::Json::value_t::object: {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        for (auto& [key, member] : value.items()) {
            auto converted = to_variant(member);
            if (converted.is_error() || !g_utf8_validate(key.c_str(), -1, nullptr)) {
                g_variant_builder_clear(&builder);
                if (converted.is_error())
                    return converted.release_error();
                return tessil::Error("argument name is not UTF-8");
            }
            g_variant_builder_add(&builder, "{sv}", key.c_str(), converted.value());
        }
        return g_variant_builder_end(&builder);
    }
    case tessil::Json::value_t::array: {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
        for (auto& member : value) {
            auto converted = to_variant(member);
            if (converted.is_error()) {
                g_variant_builder_clear(&builder);
                return converted.release_error();
            }
            g_variant_builder_add(&builder, "v", converted.value());
        }
        return g_variant_builder_end(&builder);
    }
    case tessil::Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr))
            return tessil::Error("argument text is not UTF-8");
        return g_variant_new_string(text.c_str());
    }
    case tessil::Json::value_t::boolean:
        return g_variant_new_boolean(value.get<bool>());
    case tessil::Json::value_t::number_integer:
        return g_variant_new_int64(value.get<int64_t>());
    case tessil::Json::value_t::number_unsigned:
        return g_variant_new_uint64(value.get<uint64_t>());
    case tessil::Json::value_t::number_float:
        return g_variant_new_double(value.get<double>());
    default:
        return tessil::Error("null arguments cannot be passed to the page");
    }
}

tessil::Json json_of(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value))
        return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (text == nullptr)
        return nullptr;
    auto parsed = tessil::Json::parse(text, nullptr, false);
    g_free(text);
    return parsed.is_discarded() ? tessil::Json(nullptr) : parsed;
}

} // namespace

struct ShellWindow {
    AppCore* core = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool drop_pending = false;
};

// --- The shared core -------------------------------------------------------------------------

class AppCore : public std::enable_shared_from_this<AppCore> {
  public:
    AppContext context;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    WindowEventHandler window_handler;
    SetupStep setup_step;
    CallHandler call_handler;
    RunEventHandler run_handler;
    bool automation = false;
    bool single_instance = true;

    std::thread::id main_thread;
    fs::path data_dir;
    fs::path temp_dir;
    std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();
    std::unique_ptr<AssetServer> asset_server;
    std::unique_ptr<InstanceLock> instance_lock;
    std::string ipc_key;
    std::string content_security_policy;
    WebKitWebContext* web_context = nullptr;

    // Main thread only.
    std::vector<std::unique_ptr<ShellWindow>> windows;
    bool windows_created = false;
    bool setup_done = false;
    bool exiting = false;
    RunEvent exit_event{RunEventKind::Exit, ExitReason::QuitRequest, 0};
    std::vector<CommandCall> deferred_calls;

    std::atomic<bool> loop_ended{false};
    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

    ShellWindow* find_window(std::string_view label) {
        for (auto& window : windows) {
            if (window->config.label == label)
                return window.get();
        }
        return nullptr;
    }
    ShellWindow* main_window() {
        return context.windows.empty() ? nullptr : find_window(context.windows.front().label);
    }

    // Runs `fn` on the main thread and waits for its value (directly when already there).
    template <typename T> tessil::ErrorOr<T> call_on_main(std::function<tessil::ErrorOr<T>()> fn) {
        if (on_main_thread())
            return fn();
        if (loop_ended)
            return tessil::Error("the application has ended");
        auto promise = std::make_shared<std::promise<tessil::ErrorOr<T>>>();
        auto future = promise->get_future();
        post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        return future.get();
    }

    void create_windows();
    ShellWindow* create_window(const WindowConfig& config);
    void dispatch_call(CommandCall call);
    void begin_exit(ExitReason reason, int signal);
    void emit_on_main(std::string event, std::string payload);
    void deliver_run_event(const RunEvent& event) {
        if (run_handler)
            run_handler(handle(), event);
    }
};

namespace {

// --- IPC replies -----------------------------------------------------------------------------

class IpcReply final : public CallReply {
  public:
    IpcReply(AppCore* core, WebKitScriptMessageReply* reply, JSCContext* context)
        : m_core(core), m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}

    ~IpcReply() override {
        if (!m_answered.load())
            reject("the command ended without an answer");
    }

    void resolve(tessil::Json value) override {
        if (m_answered.exchange(true))
            return;
        auto text = value.dump(-1, ' ', false, tessil::Json::error_handler_t::replace);
        finish([text = std::move(text)](WebKitScriptMessageReply* reply, JSCContext* context) {
            JSCValue* result = jsc_value_new_from_json(context, text.c_str());
            if (result == nullptr) {
                webkit_script_message_reply_return_error_message(reply, "answer is not valid JSON");
                return;
            }
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
        });
    }

    void reject(std::string error) override {
        if (m_answered.exchange(true))
            return;
        finish([text = valid_utf8(error)](WebKitScriptMessageReply* reply, JSCContext*) {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        });
    }

  private:
    using Answer = std::function<void(WebKitScriptMessageReply*, JSCContext*)>;

    // The engine's reply objects belong to the main thread: answer there, exactly once.
    void finish(Answer answer) {
        auto* reply = std::exchange(m_reply, nullptr);
        auto* context = std::exchange(m_context, nullptr);
        auto run = [reply, context, answer = std::move(answer)] {
            answer(reply, context);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (m_core->on_main_thread())
            run();
        else
            post_to_main(std::move(run));
    }

    AppCore* m_core;
    std::atomic<bool> m_answered{false};
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// --- Scheme responders -----------------------------------------------------------------------

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        else
            soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

class StreamResponder final : public SchemeResponder {
  public:
    StreamResponder(AppCore* core, WebKitURISchemeRequest* request)
        : m_core(core), m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~StreamResponder() override {
        if (!m_answered.load())
            respond(SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}});
    }

    void respond(SchemeResponse response) override {
        if (m_answered.exchange(true))
            return;
        auto* request = std::exchange(m_request, nullptr);
        auto run = [request, response = std::move(response)] {
            finish_scheme_request(request, response);
            g_object_unref(request);
        };
        if (m_core->on_main_thread())
            run();
        else
            post_to_main(std::move(run));
    }

  private:
    AppCore* m_core;
    WebKitURISchemeRequest* m_request;
    std::atomic<bool> m_answered{false};
};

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
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
            },
            &parsed);
    }
    auto responder = std::make_shared<StreamResponder>(registration->core, request);
    registration->handler(registration->core->handle(), std::move(parsed), std::move(responder));
}

// app://localhost/{key}: the embedded front end.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    GUri* uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    const EmbeddedAsset* asset = nullptr;
    if (uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0) {
        std::string key = g_uri_get_path(uri);
        if (key.empty() || key == "/")
            key = "/index.html";
        asset = core->context.assets.find(key);
    }
    if (uri != nullptr)
        g_uri_unref(uri);
    if (asset == nullptr) {
        finish_scheme_request(request, SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}});
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(answer, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(answer, std::string(asset->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset->mime_type.substr(0, 9) == "text/html")
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    core->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
}

// --- IPC messages ----------------------------------------------------------------------------

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> result;
    if (value != nullptr && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        result = text;
        g_free(text);
    }
    if (value != nullptr)
        g_object_unref(value);
    return result;
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    AppCore* core = window->core;
    auto refuse = [&](std::string_view why) {
        tessil::log_error_line(fmt::format("[shell] refused an IPC call: {}", why));
        webkit_script_message_reply_return_error_message(reply, std::string(kRefusedCall).c_str());
        return TRUE;
    };
    // Only the application's own page in the main window may call, and only through the bridge,
    // which alone knows the key (it is injected into the top frame only).
    ShellWindow* main = core->main_window();
    if (main != window || window->view == nullptr)
        return refuse("not the main window");
    if (!is_app_uri(webkit_web_view_get_uri(window->view)))
        return refuse("the page is not the application's own");
    if (!jsc_value_is_object(message))
        return refuse("not an object");
    auto key = string_property(message, "key");
    if (!key || !same_secret(*key, core->ipc_key))
        return refuse("missing or wrong key");
    auto command = string_property(message, "cmd");
    if (!command || command->empty() || !g_utf8_validate(command->c_str(), -1, nullptr))
        return refuse("no command name");

    CommandCall call;
    call.command = std::move(*command);
    call.window_label = window->config.label;
    if (auto bytes = string_property(message, "bytes")) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(bytes->c_str(), &length);
        call.payload = std::vector<uint8_t>(decoded, decoded + length);
        g_free(decoded);
    } else {
        JSCValue* args = jsc_value_object_get_property(message, "args");
        auto json = json_of(args);
        call.payload = json.is_null() ? tessil::Json::object() : std::move(json);
        if (args != nullptr)
            g_object_unref(args);
    }
    call.reply = std::make_shared<IpcReply>(core, reply, jsc_value_get_context(message));

    if (!core->setup_done)
        core->deferred_calls.push_back(std::move(call));
    else
        core->dispatch_call(std::move(call));
    return TRUE;
}

// --- Navigation, windows and drops -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!is_app_uri(uri)) {
            tessil::log_error_line("[shell] refused a navigation away from the application");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The page's browsing context is closing (window.close() or a WebDriver session's end): take it as
// the window's close request.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (window->window != nullptr)
        gtk_window_close(GTK_WINDOW(window->window));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
#ifdef NDEBUG
    return TRUE;
#else
    return FALSE;
#endif
}

bool is_external_file_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr)
        return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == uri_list)
            return true;
    }
    return false;
}

// Files dragged in from outside are ours: the page sees only the event with their paths and
// never navigates to them.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
    if (!is_external_file_drag(context))
        return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-motion");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    if (is_external_file_drag(context))
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    if (!is_external_file_drag(context))
        return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    static_cast<ShellWindow*>(data)->drop_pending = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    if (!is_external_file_drag(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (!window->drop_pending)
        return;
    window->drop_pending = false;
    tessil::Json paths = tessil::Json::array();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path != nullptr && g_utf8_validate(path, -1, nullptr))
            paths.push_back(std::string(path));
        g_free(path);
    }
    g_strfreev(uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (!paths.empty())
        (void)window->core->handle().emit(kDragDropEvent,
                                          tessil::Json{{"paths", std::move(paths)}});
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    AppCore* core = window->core;
    if (core->window_handler)
        core->window_handler(core->handle(),
                             WindowEvent{window->config.label, WindowEventKind::CloseRequested});
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    AppCore* core = window->core;
    std::string label = window->config.label;
    window->window = nullptr;
    window->view = nullptr;
    if (core->window_handler)
        core->window_handler(core->handle(), WindowEvent{label, WindowEventKind::Destroyed});
    std::erase_if(core->windows, [&](const auto& entry) { return entry.get() == window; });
    if (core->windows.empty())
        core->begin_exit(ExitReason::LastWindowClosed, 0);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    tessil::log_error_line(
        fmt::format("[shell] the page's process ended (reason {})", static_cast<int>(reason)));
}

// --- Automation ------------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    core->create_windows();
    ShellWindow* main = core->main_window();
    return main == nullptr ? nullptr : main->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<AppCore*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->context.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(core->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}

// --- Pickers ---------------------------------------------------------------------------------

using PickerPromise = std::promise<tessil::ErrorOr<std::vector<fs::path>>>;

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* promise = static_cast<PickerPromise*>(data);
    std::vector<fs::path> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item != nullptr; item = item->next) {
            char* path = g_file_get_path(G_FILE(item->data));
            // Non-local (no path) and non-UTF-8 answers cannot reach the page or the catalogue.
            if (path != nullptr && g_utf8_validate(path, -1, nullptr))
                picked.emplace_back(path);
            g_free(path);
        }
        g_slist_free_full(files, g_object_unref);
    }
    promise->set_value(std::move(picked));
    delete promise;
    g_object_unref(dialog);
}

tessil::ErrorOr<std::vector<fs::path>> run_picker(AppCore* core, std::string title, bool multiple) {
    if (core->on_main_thread())
        return tessil::Error("a folder picker cannot be waited for on the main thread");
    if (core->loop_ended)
        return tessil::Error("the application has ended");
    auto* promise = new PickerPromise();
    auto future = promise->get_future();
    post_to_main([core, promise, title = std::move(title), multiple] {
        ShellWindow* main = core->main_window();
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                        main != nullptr ? GTK_WINDOW(main->window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(on_picker_response), promise);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return future.get();
}

} // namespace

// --- AppCore ---------------------------------------------------------------------------------

ShellWindow* AppCore::create_window(const WindowConfig& config) {
    auto window = std::make_unique<ShellWindow>();
    window->core = this;
    window->config = config;

    window->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, "ipc",
                                                                           nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::ipc",
                     G_CALLBACK(on_ipc_message), window.get());
    const char* allow[] = {"app://localhost/*", nullptr};
    auto source = bridge_script(ipc_key, asset_server->base_url());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

    window->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", window->content,
        "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    g_object_unref(window->content); // the view holds it

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints,
                                      GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete_event), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(on_create_view), window.get());
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     window.get());
    g_signal_connect(window->view, "drag-motion", G_CALLBACK(on_drag_motion), window.get());
    g_signal_connect(window->view, "drag-leave", G_CALLBACK(on_drag_leave), window.get());
    g_signal_connect(window->view, "drag-drop", G_CALLBACK(on_drag_drop), window.get());
    g_signal_connect(window->view, "drag-data-received", G_CALLBACK(on_drag_data_received),
                     window.get());

    gtk_widget_show_all(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    webkit_web_view_load_uri(window->view, fmt::format("{}{}", kAppOrigin, config.page).c_str());

    windows.push_back(std::move(window));
    return windows.back().get();
}

void AppCore::create_windows() {
    if (windows_created)
        return;
    windows_created = true;
    for (const auto& config : context.windows)
        create_window(config);
}

void AppCore::dispatch_call(CommandCall call) {
    auto reply = call.reply;
    auto command = call.command;
    bool handled = call_handler && call_handler(handle(), std::move(call));
    if (!handled)
        reply->reject(fmt::format("Command {} not found", command));
}

void AppCore::begin_exit(ExitReason reason, int signal) {
    if (exiting)
        return;
    exiting = true;
    exit_event = RunEvent{RunEventKind::Exit, reason, signal};
    deliver_run_event(RunEvent{RunEventKind::ExitRequested, reason, signal});
    gtk_main_quit();
}

void AppCore::emit_on_main(std::string event, std::string payload) {
    ShellWindow* main = main_window();
    if (main == nullptr || main->view == nullptr ||
        !is_app_uri(webkit_web_view_get_uri(main->view)))
        return; // nobody listens
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    auto* name = new std::string(std::move(event));
    webkit_web_view_call_async_javascript_function(
        main->view, kDispatchEventBody.data(), static_cast<gssize>(kDispatchEventBody.size()),
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> name(static_cast<std::string*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (error != nullptr) {
                tessil::log_error_line(
                    fmt::format("[shell] event {} not delivered: {}", *name, error->message));
                g_error_free(error);
            }
            if (value != nullptr)
                g_object_unref(value);
        },
        name);
}

// --- AppHandle -------------------------------------------------------------------------------

tessil::ErrorOr<void> AppHandle::run_on_main_thread(std::function<void()> fn) const {
    if (m_core->loop_ended)
        return tessil::Error("the application has ended");
    post_to_main(std::move(fn));
    return {};
}

bool AppHandle::is_main_thread() const {
    return m_core->on_main_thread();
}

tessil::ErrorOr<void> AppHandle::emit(std::string_view event, const tessil::Json& payload) {
    std::string text;
    try {
        text = payload.dump(-1, ' ', false, tessil::Json::error_handler_t::strict);
    } catch (const tessil::Json::exception& error) {
        return tessil::Error::formatted("event {} cannot be sent: {}", valid_utf8(event),
                                        error.what());
    }
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
        return tessil::Error("event name is not UTF-8");
    if (m_core->loop_ended)
        return tessil::Error("the application has ended");
    auto core = m_core;
    if (core->on_main_thread()) {
        core->emit_on_main(std::string(event), std::move(text));
        return {};
    }
    post_to_main([core, name = std::string(event), text = std::move(text)]() mutable {
        core->emit_on_main(std::move(name), std::move(text));
    });
    return {};
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> state) const {
    std::lock_guard lock(m_core->state_mutex);
    return m_core->states.try_emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    std::lock_guard lock(m_core->state_mutex);
    auto it = m_core->states.find(type);
    return it == m_core->states.end() ? nullptr : it->second;
}

AssetScope& AppHandle::asset_scope() const {
    return *m_core->scope;
}

std::string AppHandle::asset_url(const fs::path& path) const {
    return m_core->asset_server->url_for(path);
}

const AppContext& AppHandle::context() const {
    return m_core->context;
}
const fs::path& AppHandle::data_dir() const {
    return m_core->data_dir;
}
const fs::path& AppHandle::temp_dir() const {
    return m_core->temp_dir;
}

std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
    auto core = m_core;
    std::string wanted(label);
    auto found = core->call_on_main<bool>(
        [core, wanted]() -> tessil::ErrorOr<bool> { return core->find_window(wanted) != nullptr; });
    if (found.is_error() || !found.value())
        return std::nullopt;
    return WindowHandle(core, std::move(wanted));
}

void AppHandle::request_quit() const {
    auto core = m_core;
    if (core->loop_ended)
        return;
    post_to_main([core] { core->begin_exit(ExitReason::QuitRequest, 0); });
}

tessil::ErrorOr<std::optional<fs::path>> AppHandle::pick_folder(std::string title) const {
    auto picked = TRY(run_picker(m_core.get(), std::move(title), false));
    if (picked.empty())
        return std::optional<fs::path>{};
    return std::optional<fs::path>(std::move(picked.front()));
}

tessil::ErrorOr<std::vector<fs::path>> AppHandle::pick_folders(std::string title) const {
    return run_picker(m_core.get(), std::move(title), true);
}

// --- WindowHandle ----------------------------------------------------------------------------

namespace {

template <typename T, typename F>
tessil::ErrorOr<T> with_window(const std::shared_ptr<AppCore>& core, const std::string& label,
                               F body) {
    return core->call_on_main<T>([core, label, body]() -> tessil::ErrorOr<T> {
        ShellWindow* window = core->find_window(label);
        if (window == nullptr || window->window == nullptr)
            return tessil::Error::formatted("window {} does not exist", label);
        return body(*window);
    });
}

} // namespace

tessil::ErrorOr<std::string> WindowHandle::title() const {
    return with_window<std::string>(
        m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<std::string> {
            const char* title = gtk_window_get_title(GTK_WINDOW(window.window));
            return std::string(title != nullptr ? title : "");
        });
}

tessil::ErrorOr<void> WindowHandle::set_title(std::string title) {
    auto done =
        with_window<bool>(m_core, m_label, [title](ShellWindow& window) -> tessil::ErrorOr<bool> {
            gtk_window_set_title(GTK_WINDOW(window.window), title.c_str());
            return true;
        });
    if (done.is_error())
        return done.release_error();
    return {};
}

tessil::ErrorOr<WindowGeometry> WindowHandle::geometry() const {
    return with_window<WindowGeometry>(
        m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<WindowGeometry> {
            WindowGeometry geometry;
            gtk_window_get_position(GTK_WINDOW(window.window), &geometry.x, &geometry.y);
            gtk_window_get_size(GTK_WINDOW(window.window), &geometry.width, &geometry.height);
            return geometry;
        });
}

tessil::ErrorOr<std::pair<int, int>> WindowHandle::min_size() const {
    return with_window<std::pair<int, int>>(
        m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<std::pair<int, int>> {
            return std::pair{window.config.min_width, window.config.min_height};
        });
}

tessil::ErrorOr<void> WindowHandle::set_size(int width, int height) {
    auto done = with_window<bool>(m_core, m_label,
                                  [width, height](ShellWindow& window) -> tessil::ErrorOr<bool> {
                                      gtk_window_resize(GTK_WINDOW(window.window), width, height);
                                      return true;
                                  });
    if (done.is_error())
        return done.release_error();
    return {};
}

tessil::ErrorOr<void> WindowHandle::close() {
    // Queued rather than waited for: the close request may end the process on the main thread.
    auto core = m_core;
    auto label = m_label;
    auto exists =
        with_window<bool>(core, label, [](ShellWindow&) -> tessil::ErrorOr<bool> { return true; });
    if (exists.is_error())
        return exists.release_error();
    post_to_main([core, label] {
        if (ShellWindow* window = core->find_window(label);
            window != nullptr && window->window != nullptr)
            gtk_window_close(GTK_WINDOW(window->window));
    });
    return {};
}

tessil::ErrorOr<void> WindowHandle::present() {
    auto done =
        with_window<bool>(m_core, m_label, [](ShellWindow& window) -> tessil::ErrorOr<bool> {
            gtk_widget_show(window.window);
            gtk_window_deiconify(GTK_WINDOW(window.window));
            gtk_window_present(GTK_WINDOW(window.window));
            return true;
        });
    if (done.is_error())
        return done.release_error();
    return {};
}

tessil::ErrorOr<std::string> WindowHandle::uri() const {
    return with_window<std::string>(m_core, m_label,
                                    [](ShellWindow& window) -> tessil::ErrorOr<std::string> {
                                        const char* uri = webkit_web_view_get_uri(window.view);
                                        return std::string(uri != nullptr ? uri : "");
                                    });
}

tessil::ErrorOr<tessil::Json> WindowHandle::evaluate(std::string body, tessil::Json args) const {
    if (m_core->on_main_thread())
        return tessil::Error("evaluate cannot be waited for on the main thread");
    if (!args.is_object())
        return tessil::Error("evaluate takes an object of named arguments");
    auto promise = std::make_shared<std::promise<tessil::ErrorOr<tessil::Json>>>();
    auto future = promise->get_future();
    auto core = m_core;
    auto label = m_label;
    post_to_main([core, label, promise, body = std::move(body), args = std::move(args)] {
        ShellWindow* window = core->find_window(label);
        if (window == nullptr || window->view == nullptr) {
            promise->set_value(tessil::Error::formatted("window {} does not exist", label));
            return;
        }
        auto arguments = to_variant(args);
        if (arguments.is_error()) {
            promise->set_value(arguments.release_error());
            return;
        }
        auto* slot = new std::shared_ptr<std::promise<tessil::ErrorOr<tessil::Json>>>(promise);
        webkit_web_view_call_async_javascript_function(
            window->view, body.c_str(), static_cast<gssize>(body.size()), arguments.value(),
            nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<tessil::ErrorOr<tessil::Json>>>> slot(
                    static_cast<std::shared_ptr<std::promise<tessil::ErrorOr<tessil::Json>>>*>(
                        data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, &error);
                if (error != nullptr) {
                    (*slot)->set_value(tessil::Error(error->message));
                    g_error_free(error);
                    return;
                }
                (*slot)->set_value(json_of(value));
                g_object_unref(value);
            },
            slot);
    });
    if (future.wait_for(kEvaluateTimeout) != std::future_status::ready)
        return tessil::Error("the page did not answer in time");
    return future.get();
}

// --- App and AppBuilder ----------------------------------------------------------------------

AppHandle App::handle() const {
    return m_core->handle();
}

void App::run(RunEventHandler on_run_event) {
    AppCore* core = m_core.get();
    core->run_handler = std::move(on_run_event);

    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<AppCore*, int>*>(data);
                pair->first->begin_exit(ExitReason::Signal, pair->second);
                return G_SOURCE_CONTINUE;
            },
            new std::pair<AppCore*, int>(core, signal));
    }
    if (core->instance_lock && core->instance_lock->listen_fd() >= 0) {
        g_unix_fd_add(
            core->instance_lock->listen_fd(), G_IO_IN,
            [](gint, GIOCondition, gpointer data) -> gboolean {
                auto* core = static_cast<AppCore*>(data);
                if (core->instance_lock->accept_raise_request()) {
                    if (ShellWindow* main = core->main_window();
                        main != nullptr && main->window != nullptr)
                        gtk_window_present(GTK_WINDOW(main->window));
                    (void)core->handle().emit(kSecondInstanceEvent, tessil::Json::object());
                }
                return G_SOURCE_CONTINUE;
            },
            core);
    }

    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* core = static_cast<AppCore*>(data);
            core->create_windows();
            if (core->setup_step) {
                auto result = core->setup_step(core->handle());
                if (result.is_error()) {
                    tessil::log_error_line(
                        fmt::format("Failed to setup app: {}", result.error().text()));
                    std::fflush(nullptr);
                    _exit(101);
                }
            }
            core->setup_done = true;
            auto deferred = std::move(core->deferred_calls);
            for (auto& call : deferred)
                core->dispatch_call(std::move(call));
            core->deliver_run_event(RunEvent{RunEventKind::Ready, std::nullopt, 0});
            return G_SOURCE_REMOVE;
        },
        core);

    gtk_main();

    core->loop_ended = true;
    core->deliver_run_event(core->exit_event);
    std::fflush(nullptr);
    _exit(0);
}

AppBuilder::AppBuilder() : m_core(std::make_shared<AppCore>()) {}

AppBuilder& AppBuilder::register_async_uri_scheme(std::string name, SchemeHandler handler) {
    m_core->schemes.emplace_back(std::move(name), std::move(handler));
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    m_core->window_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    m_core->setup_step = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CallHandler handler) {
    m_core->call_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::automation(bool enabled) {
    m_core->automation = enabled;
    return *this;
}

AppBuilder& AppBuilder::single_instance(bool enabled) {
    m_core->single_instance = enabled;
    return *this;
}

tessil::ErrorOr<App> AppBuilder::build(AppContext context) {
    auto core = m_core;
    if (context.windows.empty())
        return tessil::Error("the context names no window");
    if (!gtk_init_check(nullptr, nullptr))
        return tessil::Error("cannot open the display");
    core->main_thread = std::this_thread::get_id();
    core->context = std::move(context);

    std::error_code error;
    core->data_dir = fs::absolute(resolve_data_dir(), error);
    if (error)
        return tessil::Error::formatted("data folder: {}", error.message());
    core->temp_dir = TRY(pairwick::temp_dir());

    if (core->single_instance) {
        auto claim = claim_instance(core->data_dir);
        if (claim.is_error()) {
            tessil::log_error_line(
                fmt::format("[shell] single-instance lock unavailable: {}", claim.error().text()));
        } else if (!claim.value().lock) {
            // Another instance runs and has been asked to come forward.
            std::fflush(nullptr);
            _exit(0);
        } else {
            core->instance_lock = std::move(claim.value().lock);
        }
    }

    for (const auto& pattern : core->context.asset_scope) {
        constexpr std::string_view kRecursive = "/**";
        std::string_view text = pattern;
        if (text.size() < kRecursive.size() ||
            text.substr(text.size() - kRecursive.size()) != kRecursive)
            return tessil::Error::formatted("asset scope pattern {} is not a folder/** pattern",
                                            pattern);
        auto folder = text.substr(0, text.size() - kRecursive.size());
        if (folder == "$TEMP")
            core->scope->allow_directory(core->temp_dir);
        else if (folder == "$APPDATA")
            core->scope->allow_directory(core->data_dir);
        else if (!folder.empty() && folder.front() == '/')
            core->scope->allow_directory(fs::path(folder));
        else
            return tessil::Error::formatted("asset scope pattern {} is not understood", pattern);
    }
    core->asset_server = TRY(AssetServer::start(core->scope));
    core->ipc_key = tessil::random_hex(32);

    core->content_security_policy = core->context.content_security_policy;
    if (core->content_security_policy.find("connect-src") == std::string::npos) {
        // The page's own channels: the asset endpoint and media server on loopback, "stream".
        if (!core->content_security_policy.empty() && core->content_security_policy.back() != ' ')
            core->content_security_policy += ' ';
        core->content_security_policy +=
            "connect-src 'self' stream: http://127.0.0.1:* http://localhost:*;";
    }

    auto cache_root = app_cache_dir().value_or(core->data_dir);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", (core->data_dir / "webview").c_str(), "base-cache-directory",
        (cache_root / "webview").c_str(), nullptr);
    core->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(core->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    webkit_web_context_register_uri_scheme(core->web_context, "app", on_app_scheme, core.get(),
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    for (auto& [name, handler] : core->schemes) {
        auto* registration = new SchemeRegistration{core.get(), handler};
        webkit_web_context_register_uri_scheme(
            core->web_context, name.c_str(), on_custom_scheme, registration,
            [](gpointer data) { delete static_cast<SchemeRegistration*>(data); });
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    if (core->automation) {
        webkit_web_context_set_automation_allowed(core->web_context, TRUE);
        g_signal_connect(core->web_context, "automation-started", G_CALLBACK(on_automation_started),
                         core.get());
    }
    return App(core);
}

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
    for (auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            g_ascii_strncasecmp(key.c_str(), name.data(), name.size()) == 0)
            return value;
    }
    return std::nullopt;
}

} // namespace pairwick
