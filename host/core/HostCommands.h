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
#include "platform/IdleInhibitor.h"
#include "platform/MediaControls.h"
#include "platform/Notifier.h"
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
    platform::IdleInhibitor& idle;
    platform::Notifier& notifier;
    platform::MediaControls& media;
};

// Whether a notice may be shown: a title, valid UTF-8 texts of sensible length,
// no negative title id.
Status checkNotice(const platform::Notice& notice);

// Whether what plays may go to the desktop's media controls: a title, valid UTF-8
// texts of sensible length, an http(s) picture or none, times and rate in range.
Status checkMediaState(const platform::MediaState& state);

// The event that hands a request of the desktop's media controls to the page:
// {action, offset?/position? in seconds}. Raise is the host's own business.
nlohmann::json mediaRequestPayload(const platform::MediaRequest& request);

// Registers the commands the page may call. Anything not registered is refused;
// there is deliberately no command to restart or end the process.
void registerHostCommands(Dispatcher& dispatcher, const HostServices& services);

}  // namespace velmora
