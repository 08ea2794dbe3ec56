#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora {

// Name of the script message handler the page posts commands to.
inline constexpr const char* kBridgeHandler = "velmora";

// The script injected at document start of the UI's own pages. It defines
// window.velmoraHost (invoke, listen, config, os). `token` is a per-run secret
// that is sent with every command, so frames that did not get the script (other
// origins embedded in the page) cannot call the host.
std::string bridgeScript(const nlohmann::json& config, const nlohmann::json& os, std::string_view token);

// Script that delivers one host event to the page's listeners.
std::string emitScript(std::string_view event, const nlohmann::json& payload);

struct BridgeMessage {
    std::string command;
    nlohmann::json args;
};

// Parses a posted message ({token, command, args} as JSON) and checks its token.
Result<BridgeMessage> parseBridgeMessage(std::string_view json, std::string_view token);

// Compact JSON, invalid UTF-8 replaced: safe to embed in a script.
std::string toJsonText(const nlohmann::json& value);

}  // namespace velmora
