#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora {

// Application settings, fixed at build time (config/Settings.cmake).
struct Config {
    std::string appName;
    std::string appId;
    std::string version;
    std::string apiBase;
    std::string eventsUrl;
    std::string mediaBase;
    std::string proxyBase;
    std::string siteUrl;
    std::string shortSiteUrl;
    std::string secondarySource;
    std::string discordAppId;
    std::string discordLargeText;
    std::string updateEndpoint;
    std::string updatePublicKey;
};

Config buildConfig();

// Points every service address at one origin such as "http://127.0.0.1:8080"
// (the VELMORA_SERVICE variable used for development and tests).
Result<Config> withServiceOrigin(Config config, std::string_view origin);

// The settings the page sees as window.velmoraHost.config.
nlohmann::json pageConfig(const Config& config);

}  // namespace velmora
