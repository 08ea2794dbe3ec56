#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>

#include "core/Assets.h"
#include "core/Dispatch.h"
#include "platform/Window.h"

namespace velmora::platform {

struct ShellOptions {
    std::string appId;
    std::string title;
    std::string version;
    int width = 1024;  // initial and minimum size
    int height = 650;
    std::string scheme = "velmora";  // the UI's origin is <scheme>://app
    std::string startPage = "index.html";
    const AssetTable* assets = nullptr;
    // Downloaded episodes, served as <scheme>://offline/<folder>/<file> to the UI's
    // page (as subresources); empty: nothing is served there.
    std::filesystem::path offlineRoot;
    std::filesystem::path webviewDataDir;
    std::filesystem::path webviewCacheDir;
    bool automation = false;  // let WebDriver drive the window
    bool developerExtras = false;
    std::string bridgeScript;  // injected at document start of the UI's pages
    std::string bridgeToken;
    // A command from the page, already checked to come from the UI's own page.
    std::function<void(const std::string& command, const nlohmann::json& args, Reply reply)> onCommand;
    // Open an address with the system's handler (link clicks taken from the web view).
    std::function<void(const std::string& url)> openExternal;
};

// The window with its web view and the event loop around it.
class Shell {
public:
    virtual ~Shell() = default;
    // Runs the event loop with the main window until it closes; the exit code.
    virtual int run(const ShellOptions& options) = 0;
    // Delivers an event to the page's listeners (dropped while no UI page is shown).
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual WindowControl& window() = 0;
};

}  // namespace velmora::platform
