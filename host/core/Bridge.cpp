/*
 * Builds the page-side bridge script and checks the messages the page posts back. `bridgeScript`
 * fills the template's placeholders with compact JSON text. The page's `invoke` posts {token,
 * command, args}, and `parseBridgeMessage` accepts a message only if it carries the same token.
 * The host pushes events into the page with `emitScript`, which calls the script's `__emit`.
 */
#include "core/Bridge.h"

namespace velmora {

namespace {

// In the template, `invoke` resolves with the JSON-parsed text of the handler's reply and turns
// any rejection into an Error. `listen` returns an unsubscribe function. `__emit` iterates over a
// copy of the listener set, so a handler may unsubscribe while an event is delivered, and one
// handler that throws is logged without stopping the others.
constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!channel || window.velmoraHost) return;
  const post = channel.postMessage.bind(channel);
  const token = @TOKEN@;
  const listeners = new Map();
  const toError = (reason) =>
    reason instanceof Error ? reason : new Error(typeof reason === "string" ? reason : String(reason));
  const host = {
    invoke(command, args) {
      let message;
      try {
        message = { token, command: String(command), args: args === undefined ? null : args };
      } catch (e) {
        return Promise.reject(toError(e));
      }
      return post(message).then((text) => JSON.parse(text), (reason) => { throw toError(reason); });
    },
    listen(event, handler) {
      const name = String(event);
      const entry = (payload) => handler(payload);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return () => { const set = listeners.get(name); if (set) set.delete(entry); };
    },
    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry(payload); } catch (e) { console.error(e); }
      }
    },
    config: Object.freeze(@CONFIG@),
    os: Object.freeze(@OS@),
  };
  Object.defineProperty(window, "velmoraHost", { value: Object.freeze(host), enumerable: true });
})();
)JS";

// Only the first occurrence of the key is replaced, and each placeholder appears once in
// kTemplate.
void replace(std::string& text, std::string_view key, const std::string& value) {
    text.replace(text.find(key), key.size(), value);
}

}  // namespace

std::string toJsonText(const nlohmann::json& value) {
    // Produces compact output (indent -1) that keeps non-ASCII characters as they are and replaces
    // invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridgeScript(const nlohmann::json& config, const nlohmann::json& os, std::string_view token) {
    std::string script(kTemplate);
    // The token is inserted as a JSON string literal, so any quotes or backslashes in it are
    // escaped.
    replace(script, "@TOKEN@", toJsonText(std::string(token)));
    replace(script, "@CONFIG@", toJsonText(config));
    replace(script, "@OS@", toJsonText(os));
    return script;
}

// The guard makes the script do nothing on a page where the bridge was never defined.
std::string emitScript(std::string_view event, const nlohmann::json& payload) {
    return "window.velmoraHost && window.velmoraHost.__emit(" + toJsonText(std::string(event)) + ", " +
           toJsonText(payload) + ");";
}

Result<BridgeMessage> parseBridgeMessage(std::string_view json, std::string_view token) {
    // Parsing does not throw: invalid JSON yields a discarded value, which is reported as bad
    // arguments.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) return Result<BridgeMessage>::failure("Недопустимые аргументы команды");
    // The token is compared as a JSON value, so a token sent as a number or an object never equals
    // the string.
    if (!j.is_object() || !j.contains("token") || j["token"] != token)
        return Result<BridgeMessage>::failure("Команда отклонена");
    if (!j.contains("command") || !j["command"].is_string())
        return Result<BridgeMessage>::failure("Не указана команда");
    // A missing "args" member becomes JSON null.
    return BridgeMessage{j["command"].get<std::string>(), j.value("args", nlohmann::json())};
}

}  // namespace velmora
