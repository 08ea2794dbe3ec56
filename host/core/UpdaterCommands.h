#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "core/Dispatch.h"
#include "platform/Updater.h"

namespace velmora {

// Progress events of a download reach the page as this event, with the payload
// {rid, event: "Started" | "Progress" | "Finished", data}.
inline constexpr const char* kUpdaterProgressEvent = "updater://progress";

using EmitEvent = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// updater_check: the update record or null. updater_download_and_install {rid}:
// answers once the update is installed (or has failed), reporting progress events.
void registerUpdaterCommands(Dispatcher& dispatcher, platform::Updater& updater, EmitEvent emit);

}  // namespace velmora
