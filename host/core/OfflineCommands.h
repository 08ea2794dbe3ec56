#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Background.h"
#include "core/Dispatch.h"
#include "core/OfflineDownloads.h"

namespace velmora {

// The page's commands for downloads. They wait on the disk (and on a stopping
// download), so they run on one ordered queue of worker threads.
//   offline_start {title, episode, translation, url, meta (texts)} → the download's id
//   offline_pause / offline_resume / offline_remove {id}  → null
//   offline_list                                          → {items, used}
void registerOfflineCommands(Dispatcher& dispatcher, OfflineDownloads& downloads, BackgroundWork& background);

}  // namespace velmora
