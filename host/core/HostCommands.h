#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Background.h"
#include "core/Discord.h"
#include "core/Dispatch.h"
#include "core/FileStore.h"
#include "core/Protector.h"
#include "platform/WebSocketClient.h"
#include "platform/Window.h"

namespace velmora {

// Everything the page's commands act on. The referenced objects outlive the dispatcher.
struct HostServices {
    const Config& config;
    const FileStore& files;
    platform::WindowControl& window;
    Protector& protector;
    DiscordRpc& discord;
    platform::WebSocketClient& sockets;
    nlohmann::json os;
    std::function<void(const std::string& url)> openExternal;
    std::function<std::optional<std::string>()> currentLink;
    // Where commands that wait on the disk, the secret store or the Discord pipe run.
    BackgroundWork& background;
};

// Registers the commands the page may call. Anything not registered is refused;
// there is deliberately no command to restart or end the process.
void registerHostCommands(Dispatcher& dispatcher, const HostServices& services);

}  // namespace velmora
