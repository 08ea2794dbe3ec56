#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::platform {

// The per-user folder for application data ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> userDataHome();

// Where the single-instance marker of `appId` lives.
std::filesystem::path singleInstancePath(const std::string& appId);

// The operating system as the page sees it: arch, exeExtension, family, type,
// platform, version, eol.
nlohmann::json osInfo();

// This process's id.
long processId();

// Runs `fn` on the main loop's thread, after what is already queued there.
void runOnMainThread(std::function<void()> fn);

// Opens an address with the system's default handler, without a shell; failures
// are reported on stderr without the address.
void openWithSystemHandler(const std::string& url);

}  // namespace velmora::platform
