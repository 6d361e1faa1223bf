/*
 * Builds the script that gives the page its calling and listening functions. bridge_script puts
 * the key and the asset address in front of a fixed body and closes the whole in one function, so
 * the body can use both without making them globals. Calls leave through the "ipc" message
 * handler, and events come in through the dispatch function, which the native side calls by its
 * global name.
 */
#include "shell/ipc_bridge.h"

#include "tessil/json.h"

namespace pairwick {

namespace {

// Without the "ipc" handler the script returns early and defines nothing. Bytes are turned into
// text in pieces of 0x8000, since one call can take only so many arguments: 70000 bytes go as
// 32768, 32768 and 4464. dispatch walks a copy of the listener list, so a callback may add or
// remove listeners, and one that throws does not stop the rest.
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

} // namespace

// The opening text, the two constants and the closing text must stay in this order, as the body
// reads `key` and `assetBase`.
std::string bridge_script(std::string_view key, std::string_view asset_base_url) {
    // Both values are ours (hex digits, a loopback URL); JSON quoting keeps them plain literals.
    std::string script = "(function () {\n  const key = ";
    // dump() adds the quotes and escapes.
    script += tessil::Json(std::string(key)).dump();
    script += ";\n  const assetBase = ";
    script += tessil::Json(std::string(asset_base_url)).dump();
    script += ";";
    script += kBridgeBody;
    script += "})();\n";
    return script;
}

} // namespace pairwick
