// The scripts injected into every page before its own scripts run.
#include "kestrune/shell/shell.hpp"

namespace kestrune::shell {
namespace {

// The global object window.__KESTRUNE__: core.invoke(cmd, args) -> Promise of the JSON
// answer; event.listen(name, handler) -> Promise of an unlisten function. Each call goes to
// the native side as one text, the body of a POST on our own scheme (kCallPath in
// app_core.hpp); the answer comes back as the body, "1" + JSON or "0" + reason. The script
// channel takes the same texts, but a message on it makes script values on the native side,
// whose heap then wakes for a second after every call: too dear for a page that polls.
// Events arrive through __KESTRUNE_IPC__.dispatch, called by the shell.
constexpr std::string_view kShellApi = R"JS((function () {
  "use strict";
  if (window.__KESTRUNE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kestrune;
  var callUrl = "kestrune://localhost/.kestrune/invoke";
  var listeners = new Map();
  var nextListener = 1;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) { reject("the native bridge is not available"); return; }
      var message;
      try {
        var bytes = null;
        if (args instanceof ArrayBuffer) bytes = new Uint8Array(args);
        else if (ArrayBuffer.isView(args)) bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify(bytes
          ? { cmd: String(cmd), bytes: Array.from(bytes) }
          : { cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      fetch(callUrl, { method: "POST", body: message, cache: "no-store" }).then(function (response) {
        return response.text();
      }).then(function (answer) {
        if (typeof answer !== "string" || answer.length === 0) { reject("malformed answer"); return; }
        if (answer[0] === "1") {
          var value;
          try { value = JSON.parse(answer.slice(1)); } catch (e) { reject("malformed answer"); return; }
          resolve(value);
        } else {
          reject(answer.slice(1));
        }
      }, function (e) {
        reject(String(e && e.message ? e.message : e));
      });
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  function listen(event, handler) {
    var name = String(event);
    var id = nextListener++;
    listeners.set(id, { event: name, handler: handler });
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      return function () { return unlisten(name, id); };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload }).then(function () {});
  }

  function dispatch(event, payloadJson) {
    var payload;
    try { payload = JSON.parse(payloadJson); } catch (e) { payload = null; }
    listeners.forEach(function (l, id) {
      if (l.event !== event) return;
      try { l.handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  Object.defineProperty(window, "__KESTRUNE_IPC__", {
    value: Object.freeze({ dispatch: dispatch }), enumerable: false, configurable: false, writable: false
  });
  Object.defineProperty(window, "__KESTRUNE__", {
    value: { core: { invoke: invoke }, event: { listen: listen, emit: emit } },
    enumerable: true, configurable: false, writable: false
  });
})();
)JS";

// The dialog functions of the native dialog plugin, added to the global object.
constexpr std::string_view kDialogPlugin = R"JS((function () {
  "use strict";
  var api = window.__KESTRUNE__;
  if (!api || !api.core || typeof api.core.invoke !== "function") return;
  var invoke = api.core.invoke;
  function opts(o) { return o === undefined || o === null ? {} : (typeof o === "string" ? { title: o } : o); }
  function message(text, options) {
    var o = opts(options);
    return invoke("plugin:dialog|message", { message: String(text), title: o.title, kind: o.kind, okLabel: o.okLabel });
  }
  function ask(text, options) {
    var o = opts(options);
    return invoke("plugin:dialog|message", { message: String(text), title: o.title, kind: o.kind,
      buttons: "YesNo", okLabel: o.okLabel, cancelLabel: o.cancelLabel });
  }
  function confirm(text, options) {
    var o = opts(options);
    return invoke("plugin:dialog|message", { message: String(text), title: o.title, kind: o.kind,
      buttons: "OkCancel", okLabel: o.okLabel, cancelLabel: o.cancelLabel });
  }
  function open(options) { return invoke("plugin:dialog|open", { options: opts(options) }); }
  function save(options) { return invoke("plugin:dialog|save", { options: opts(options) }); }
  api.dialog = Object.freeze({ ask: ask, confirm: confirm, message: message, open: open, save: save });
})();
)JS";

}  // namespace

std::string_view global_script_text(GlobalScript script) {
  switch (script) {
    case GlobalScript::ShellApi:
      return kShellApi;
    case GlobalScript::DialogPlugin:
      return kDialogPlugin;
  }
  return {};
}

}  // namespace kestrune::shell
