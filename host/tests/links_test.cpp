/*
 * Tests the pure link rules through table-driven calls. It checks which command line carries a
 * deep link in the app's link scheme, and which addresses may go to the system opener given the
 * configured site addresses. It also checks when a clicked link leaves the embedded page, how a
 * top-level navigation is judged against the app origin, and how one service origin is spread over
 * every configured address. Adding a case means adding a row with its expected result.
 */
#include "core/Links.h"

#include <gtest/gtest.h>

#include "config/Config.h"

using namespace velmora;

// A link is taken only when argv is exactly the program name plus one argument; a second link, a
// flag before it, or no argument at all gives nullopt.
TEST(LinkRule, CommandLines) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> link;
    };
    // Scheme matching ignores case, and the form with no slashes after the colon passes. Other
    // schemes, a bare word, the scheme name alone, a leading digit, a space, a port above 65535
    // and a '<' in the host are refused.
    const Case cases[] = {
        {{"velmora", "velm://anime/123"}, "velm://anime/123"},
        {{"velmora", "velm://auth?access=a&refresh=b"}, "velm://auth?access=a&refresh=b"},
        {{"velmora", "VELM://profile?username=x"}, "VELM://profile?username=x"},
        {{"velmora", "velm:anime"}, "velm:anime"},
        {{"velmora"}, std::nullopt},
        {{}, std::nullopt},
        {{"velmora", "velm://anime/1", "velm://anime/2"}, std::nullopt},
        {{"velmora", "--flag", "velm://anime/1"}, std::nullopt},
        {{"velmora", "https://velmora.app/anime/1"}, std::nullopt},
        {{"velmora", "velmora://app/index.html"}, std::nullopt},
        {{"velmora", "anime/123"}, std::nullopt},
        {{"velmora", "velm"}, std::nullopt},
        {{"velmora", ""}, std::nullopt},
        {{"velmora", "1velm://x"}, std::nullopt},
        {{"velmora", "velm://a b"}, std::nullopt},
        {{"velmora", "velm://host:99999/"}, std::nullopt},
        {{"velmora", "velm://ho<st/"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(linkFromCommandLine(c.argv), c.link);
    }
}

TEST(Opener, SchemesAndSites) {
    // buildConfig gives the defaults; both site fields are then overwritten so the cases do not
    // depend on them.
    Config config = buildConfig();
    config.siteUrl = "https://velmora.app";
    config.shortSiteUrl = "https://velm.app";
    struct Case {
        const char* url;
        bool allowed;
    };
    // http, https, mailto and tel pass for any host. file, javascript, the app's own link scheme,
    // a bare path, an empty string and an address containing a space are refused.
    const Case cases[] = {
        {"https://velmora.app/auth/goapp", true},
        {"http://example.com/", true},
        {"HTTPS://example.com/", true},
        {"mailto:help@velmora.app", true},
        {"tel:+70000000000", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"velm://anime/1", false},
        {"/usr/bin/xterm", false},
        {"", false},
        {"https://exa mple.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mayOpenExternally(c.url, config), c.allowed);
    }
    // A site that is not http(s) is still allowed below its own address, and only there.
    config.siteUrl = "velm-site://velmora";
    EXPECT_TRUE(mayOpenExternally("velm-site://velmora/anime/1", config));
    EXPECT_FALSE(mayOpenExternally("velm-site://velmora.evil/anime/1", config));
}

TEST(LinkClicks, OnlyNewWindowOrModifiedLeftClicksLeave) {
    // Builds a user click with the left button (1); each case below changes one field from here.
    auto click = [](std::string url) {
        return LinkClick{.url = std::move(url), .linkClicked = true, .button = 1};
    };
    auto newWindow = click("https://example.com/");
    newWindow.newWindow = true;
    EXPECT_TRUE(opensInSystemHandler(newWindow, "velmora://app"));

    auto ctrl = click("mailto:a@b.c");
    ctrl.ctrl = true;
    EXPECT_TRUE(opensInSystemHandler(ctrl, "velmora://app"));

    auto shift = click("tel:123");
    shift.shift = true;
    EXPECT_TRUE(opensInSystemHandler(shift, "velmora://app"));

    EXPECT_FALSE(opensInSystemHandler(click("https://example.com/"), "velmora://app"));  // plain, same window

    // Alt or meta, the middle button (2), or a click that did not come from the user turns even a
    // new-window click back into staying in the page.
    auto alt = newWindow;
    alt.alt = true;
    EXPECT_FALSE(opensInSystemHandler(alt, "velmora://app"));
    auto meta = newWindow;
    meta.meta = true;
    EXPECT_FALSE(opensInSystemHandler(meta, "velmora://app"));
    auto middle = newWindow;
    middle.button = 2;
    EXPECT_FALSE(opensInSystemHandler(middle, "velmora://app"));
    auto script = newWindow;
    script.linkClicked = false;
    EXPECT_FALSE(opensInSystemHandler(script, "velmora://app"));
    auto file = click("file:///etc/passwd");
    file.newWindow = true;
    EXPECT_FALSE(opensInSystemHandler(file, "velmora://app"));
    // An address under the page's own origin stays in the view, even when a new window is asked
    // for.
    auto own = click("http://127.0.0.1:8080/x");
    own.newWindow = true;
    EXPECT_FALSE(opensInSystemHandler(own, "http://127.0.0.1:8080"));
}

// Stay needs the exact origin followed by a slash, so a longer host or the bare origin is refused.
// http(s) addresses written with "//" and no spaces go outside. Every other scheme is refused,
// including blob and the app's link scheme.
TEST(TopNavigation, StaysOnTheAppHandsWebAddressesOutRefusesTheRest) {
    struct Case {
        const char* url;
        TopNavigation verdict;
    } cases[] = {
        {"velmora://app/index.html", TopNavigation::Stay},
        {"velmora://app/", TopNavigation::Stay},
        {"velmora://app/assets/x.js?v=1#top", TopNavigation::Stay},
        {"https://example.com/login", TopNavigation::OpenExternally},
        {"HTTP://example.com/", TopNavigation::OpenExternally},
        {"velmora://app.evil/index.html", TopNavigation::Refuse},
        {"velmora://appx/", TopNavigation::Refuse},
        {"velmora://app", TopNavigation::Refuse},
        {"about:blank", TopNavigation::Refuse},
        {"data:text/html,<form>", TopNavigation::Refuse},
        {"javascript:alert(1)", TopNavigation::Refuse},
        {"file:///etc/passwd", TopNavigation::Refuse},
        {"blob:velmora://app/1234", TopNavigation::Refuse},
        {"velm://auth?access=a&refresh=b", TopNavigation::Refuse},
        {"mailto:someone@example.com", TopNavigation::Refuse},
        {"https:example.com", TopNavigation::Refuse},
        {"https://example.com/a b", TopNavigation::Refuse},
        {"", TopNavigation::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(topNavigation(c.url, "velmora://app"), c.verdict) << c.url;
}

TEST(Config, ServiceOriginPointsEveryAddressAtOneServer) {
    auto config = withServiceOrigin(buildConfig(), "http://127.0.0.1:8080/");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->apiBase, "http://127.0.0.1:8080/api/");
    EXPECT_EQ(config->eventsUrl, "ws://127.0.0.1:8080/api/events/ws/connect");
    EXPECT_EQ(config->mediaBase, "http://127.0.0.1:8080");
    EXPECT_EQ(config->proxyBase, "http://127.0.0.1:8080/proxy/");
    EXPECT_EQ(config->siteUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(config->shortSiteUrl, "http://localhost:8080");
    EXPECT_EQ(config->updateEndpoint, "http://127.0.0.1:8080/pcapp/{{target}}/{{arch}}/manifest.json");
    EXPECT_EQ(config->version, "0.5.8");

    auto secure = withServiceOrigin(buildConfig(), "https://stage.velmora.app");
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->eventsUrl, "wss://stage.velmora.app/api/events/ws/connect");
    EXPECT_EQ(secure->shortSiteUrl, "https://stage.velmora.app");

    for (const char* bad : {"127.0.0.1:8080", "ftp://x", "http://", "http://h:port", "http://h/path"})
        EXPECT_FALSE(withServiceOrigin(buildConfig(), bad)) << bad;
}
