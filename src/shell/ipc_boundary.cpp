/*
 * Carries calls from the page to the program and events back. install_ipc registers the "ipc"
 * handler and injects the bridge script. A posted message reaches on_ipc_message, where read_call
 * refuses it or builds a CommandCall, ipc_reply adds the way back, and AppCore takes the call
 * over. The answer may come later and from another thread; it is moved to the main thread before
 * it touches the engine. deliver_event goes the other way, running a small function in the page
 * that passes the event to the bridge's listeners.
 */
#include "shell/ipc_boundary.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ipc/call_reply.h"
#include "ipc/ipc_call.h"
#include "shell/app_core.h"
#include "shell/glib_ptr.h"
#include "shell/glib_values.h"
#include "shell/window.h"
#include "tessil/json.h"
#include "tessil/log.h"
#include "tessil/text.h"

namespace pairwick {

namespace {

// The page gets this same text for every refusal, so it cannot tell which check failed; the reason
// goes to the log.
constexpr std::string_view kRefusedCall = "IPC call refused";

// The page side: it holds the key in a closure the page cannot reach, and defines
// window.__PAIRWICK__ = { invoke(name, args) -> Promise, listen(event, cb) -> Promise<unlisten>,
// convertFileSrc(path) -> asset URL }. Listeners get { event, id, payload }.
constexpr std::string_view kBridgeBody = R"JS(
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  let nextId = 1;

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // Typed arrays lose their type on the way to native code: bytes travel as Base64 text.
  function base64Of(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function message(cmd, args) {
    if (args instanceof ArrayBuffer)
      return { key, cmd: String(cmd), bytes: base64Of(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args))
      return { key, cmd: String(cmd), bytes: base64Of(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    return { key, cmd: String(cmd), args: args === undefined ? {} : args };
  }

  function invoke(cmd, args) {
    try {
      return post(message(cmd, args))
        .catch((error) => { throw errorText(error); });
    } catch (error) {
      return Promise.reject(errorText(error));
    }
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') return Promise.reject('listen needs a function');
    const name = String(event);
    const id = nextId++;
    let forEvent = listeners.get(name);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(name, forEvent);
    }
    forEvent.set(id, callback);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (current) current.delete(id);
    });
  }

  function dispatch(event, payloadText) {
    const forEvent = listeners.get(event);
    if (!forEvent || forEvent.size === 0) return 0;
    const payload = JSON.parse(payloadText);
    for (const [id, callback] of [...forEvent.entries()]) {
      try {
        callback({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
    return forEvent.size;
  }

  function convertFileSrc(path) {
    return assetBase + encodeURIComponent(String(path));
  }

  Object.defineProperty(window, '__PAIRWICK__', {
    value: Object.freeze({ invoke, listen, convertFileSrc }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__PAIRWICK_DISPATCH__', {
    value: dispatch, writable: false, configurable: false, enumerable: false,
  });
)JS";

// Wraps the bridge body in a function called at once, with `key` and `assetBase` as local
// constants that the body's functions close over. A key of ab12 gives the line const key = "ab12";
// so the body must keep using exactly these two names.
std::string bridge_script(std::string_view key, std::string_view asset_base_url) {
    // Both values are ours (hex digits, a loopback URL); JSON quoting keeps them plain literals.
    std::string script = "(function () {\n  const key = ";
    script += tessil::Json(std::string(key)).dump();
    script += ";\n  const assetBase = ";
    script += tessil::Json(std::string(asset_base_url)).dump();
    script += ";";
    script += kBridgeBody;
    script += "})();\n";
    return script;
}

// The function body that delivers an event (arguments `event` and `payload`, the payload as JSON
// text) to the bridge's listeners.
constexpr std::string_view kDispatchEventBody = "const dispatch = window.__PAIRWICK_DISPATCH__;\n"
                                                "if (typeof dispatch !== 'function') return -1;\n"
                                                "return dispatch(event, payload);";

// --- Replies ---------------------------------------------------------------------------------

// The engine's reply objects belong to the main thread: the answer is given there.
std::shared_ptr<CallReply> ipc_reply(const MainThread& main_thread, WebKitScriptMessageReply* reply,
                                     JSCContext* context) {
    // Holds its own references to the reply and the context, because both are used after the
    // signal handler that received them may have returned.
    struct Target {
        GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
        GObjectPtr<JSCContext> context;
    };
    auto target = std::make_shared<Target>(
        Target{decltype(Target::reply)(webkit_script_message_reply_ref(reply)),
               GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))});
    // The MainThread is captured by reference and must outlive every reply made here.
    return std::make_shared<OnceReply>([&main_thread, target](CallAnswer answer) {
        // A value arrives as its JSON text, written once by the reply and passed on as it is.
        bool resolved = answer.index() == 0;
        // Error text can hold arbitrary bytes, so it is made valid UTF-8 before it goes to the
        // engine as a C string.
        std::string text =
            resolved ? std::move(std::get<0>(answer).text) : valid_utf8(std::get<1>(answer));
        // Runs at once when the answer is given on the main thread, else waits in its queue. The
        // task shares ownership of the target, so the reply stays alive until then.
        main_thread.run_or_post([target, resolved, text = std::move(text)] {
            WebKitScriptMessageReply* reply = target->reply.get();
            if (!resolved) {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
                return;
            }
            // The JavaScript value has to be made in the context the message came from. Text that
            // does not parse becomes an error, so the page's promise is still settled.
            GObjectPtr<JSCValue> result(
                jsc_value_new_from_json(target->context.get(), text.c_str()));
            if (!result) {
                webkit_script_message_reply_return_error_message(reply, "answer is not valid JSON");
                return;
            }
            webkit_script_message_reply_return_value(reply, result.get());
        });
    });
}

// --- Calls -----------------------------------------------------------------------------------

// The checks, in order; the error says why a message is refused (logged, never sent back).
tessil::ErrorOr<CommandCall> read_call(const ShellWindow& window, JSCValue* message) {
    AppCore* core = window.core;
    // This comes first because the next check reads the view's address, which needs a view that
    // still exists.
    if (core->main_window() != &window || window.view == nullptr)
        return tessil::Error("not the main window");
    if (!is_app_uri(webkit_web_view_get_uri(window.view)))
        return tessil::Error("the page is not the application's own");
    // The property reads below need an object, so a bare string or number is turned away before
    // them.
    if (!jsc_value_is_object(message))
        return tessil::Error("not an object");
    auto key = string_property(message, "key");
    if (!key || !tessil::equal_in_constant_time(*key, core->ipc_key))
        return tessil::Error("missing or wrong key");
    auto command = string_property(message, "cmd");
    // An absent, non-string or empty name is refused, and so is one that is not UTF-8, since the
    // name goes on into the program as text.
    if (!command || command->empty() || !g_utf8_validate(command->c_str(), -1, nullptr))
        return tessil::Error("no command name");

    CommandCall call;
    call.command = std::move(*command);
    call.window_label = window.config.label;
    // `bytes` takes precedence: when it is present as a string, `args` is not read. The bridge
    // sends a typed array of 1, 2, 3 as "AQID", which decodes to those three bytes again.
    if (auto bytes = string_property(message, "bytes")) {
        gsize length = 0;
        GMallocPtr<guchar> decoded(g_base64_decode(bytes->c_str(), &length));
        call.payload = std::vector<uint8_t>(decoded.get(), decoded.get() + length);
    } else {
        GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
        auto json = json_of(args.get());
        // Missing, undefined or null arguments all become an empty object, so a command without
        // arguments looks the same however the page called it.
        call.payload = json.is_null() ? tessil::Json::object() : std::move(json);
    }
    return call;
}

// Returns TRUE on both paths to tell WebKit that the reply is handled here, even when the answer
// is given only later.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    auto call = read_call(*window, message);
    if (call.is_error()) {
        tessil::log_error_line(fmt::format("[shell] refused an IPC call: {}", call.error().text()));
        // A string_view does not promise a closing zero, so a temporary string supplies one; it
        // lives until the call returns.
        webkit_script_message_reply_return_error_message(reply, std::string(kRefusedCall).c_str());
        return TRUE;
    }
    AppCore* core = window->core;
    // The reply is set before the call is handed over, because release_value gives the call away.
    // The context is only borrowed here; ipc_reply takes its own reference.
    call.value().reply = ipc_reply(core->main_thread, reply, jsc_value_get_context(message));
    core->accept_call(call.release_value());
    return TRUE;
}

} // namespace

bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).substr(0, kAppOrigin.size()) == kAppOrigin;
}

// The window's address becomes the handler's user data, so the window must stay in place while its
// content manager can still emit the signal. The core's key and asset server must exist already,
// as the script is built from them.
void install_ipc(ShellWindow& window) {
    AppCore* core = window.core;
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content, "ipc",
                                                                           nullptr);
    g_signal_connect(window.content, "script-message-with-reply-received::ipc",
                     G_CALLBACK(on_ipc_message), &window);
    // WebKit injects the script only into addresses that match this list, which ends with a null
    // entry.
    const char* allow[] = {"app://localhost/*", nullptr};
    auto source = bridge_script(core->ipc_key, core->asset_server->base_url());
    GlibPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(window.content, script.get());
}

// Returns without waiting for the page. Both texts must be UTF-8, as g_variant_new_string
// requires.
void deliver_event(ShellWindow* window, std::string event, std::string payload) {
    if (window == nullptr || window->view == nullptr ||
        !is_app_uri(webkit_web_view_get_uri(window->view)))
        return; // nobody listens
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // The completion callback runs after this function has returned, so it gets its own copy of
    // the name to log and frees it. The move comes after the variant has copied the text.
    auto* name = new std::string(std::move(event));
    webkit_web_view_call_async_javascript_function(
        window->view, kDispatchEventBody.data(), static_cast<gssize>(kDispatchEventBody.size()),
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> name(static_cast<std::string*>(data));
            GError* raw_error = nullptr;
            // Finishing is needed even though the listener count is not used: it collects the
            // error and releases the result.
            GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &raw_error));
            GErrorPtr error(raw_error);
            if (error)
                tessil::log_error_line(
                    fmt::format("[shell] event {} not delivered: {}", *name, error->message));
        },
        name);
}

} // namespace pairwick
