/*
 * Builds the app's settings from build-time macros and can re-point every service address at one
 * development origin. `withServiceOrigin` checks the origin's scheme, host and port before it
 * derives any address, and fails as a whole rather than changing only some fields. `pageConfig`
 * then picks the fields the page may see. It leaves out the Discord large text, the update
 * endpoint and the update public key.
 */
#include "config/Config.h"

#include "BuildSettings.h"

#include <charconv>

namespace velmora {

Config buildConfig() {
    return Config{
        .appName = VELMORA_APP_NAME,
        .appId = VELMORA_APP_ID,
        .version = VELMORA_VERSION,
        .apiBase = VELMORA_API_BASE,
        .eventsUrl = VELMORA_EVENTS_URL,
        .mediaBase = VELMORA_MEDIA_BASE,
        .proxyBase = VELMORA_PROXY_BASE,
        .siteUrl = VELMORA_SITE_URL,
        .shortSiteUrl = VELMORA_SHORT_SITE_URL,
        .secondarySource = VELMORA_SECONDARY_SOURCE,
        .discordAppId = VELMORA_DISCORD_APP_ID,
        .discordLargeText = VELMORA_DISCORD_LARGE_TEXT,
        .updateEndpoint = VELMORA_UPDATE_ENDPOINT,
        .updatePublicKey = VELMORA_UPDATE_PUBKEY,
    };
}

namespace {

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

Result<Config> withServiceOrigin(Config config, std::string_view origin) {
    auto bad = [&] {
        return Result<Config>::failure("VELMORA_SERVICE must be an origin such as http://127.0.0.1:8080");
    };
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);

    std::string_view scheme;
    if (origin.starts_with("http://")) scheme = "http";
    else if (origin.starts_with("https://")) scheme = "https";
    else return bad();
    std::string_view authority = origin.substr(scheme.size() + 3);

    std::string_view host = authority, port;
    // The last colon splits host from port, so a bracketed IPv6 host such as "[::1]" is rejected
    // because brackets are not host characters.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The port must be non-empty, all digits and at most 65535: "h:" and "h:99999" both fail,
        // and from_chars reports values too big for unsigned as an error.
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return bad();
    }
    if (host.empty()) return bad();
    for (char c : host)
        if (!isHostChar(c)) return bad();

    const std::string base(origin);
    const std::string portPart = port.empty() ? "" : ":" + std::string(port);
    config.apiBase = base + "/api/";
    config.eventsUrl = std::string(scheme == "https" ? "wss" : "ws") + "://" + std::string(host) + portPart +
                       "/api/events/ws/connect";
    config.mediaBase = base;
    config.proxyBase = base + "/proxy/";
    config.siteUrl = base;
    config.shortSiteUrl =
        host == "127.0.0.1" ? std::string(scheme) + "://localhost" + portPart : base;
    // The {{target}} and {{arch}} placeholders are kept as literal text and are not filled here.
    config.updateEndpoint = base + "/pcapp/{{target}}/{{arch}}/manifest.json";
    return config;
}

nlohmann::json pageConfig(const Config& c) {
    return {
        {"appName", c.appName},
        {"appId", c.appId},
        {"version", c.version},
        {"apiBase", c.apiBase},
        {"eventsUrl", c.eventsUrl},
        {"mediaBase", c.mediaBase},
        {"proxyBase", c.proxyBase},
        {"siteUrl", c.siteUrl},
        {"shortSiteUrl", c.shortSiteUrl},
        {"secondarySource", c.secondarySource},
        {"discordAppId", c.discordAppId},
    };
}

}  // namespace velmora
