#include "platform/linux/GtkShell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velmora {
extern const AssetTable fixtureAssets;
}

using namespace velmora;

namespace {

// Runs `step` from the main loop every 50 ms until it answers true; fails the
// test (and closes the window) if that takes longer than `limitMs`.
struct Poll {
    std::function<bool()> step;
    int left;
    static gboolean tick(gpointer data) {
        auto* poll = static_cast<Poll*>(data);
        if (poll->step()) return G_SOURCE_REMOVE;
        if (--poll->left > 0) return G_SOURCE_CONTINUE;
        ADD_FAILURE() << "the window never showed";
        return G_SOURCE_REMOVE;
    }
};

}  // namespace

// The window closes (close button, SIGTERM) and, in the same pass of the main
// loop, late events still arrive: a WebSocket message or hand-over to emit, a
// second SIGTERM, the page's window commands. None may touch the destroyed window.
TEST(GtkShell, EventsAfterTheWindowIsGoneChangeNothing) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !gtk_init_check()) {
        // CI always provides a display: there a skip would hide a broken set-up.
        const char* ci = std::getenv("CI");
        if (ci && std::string_view(ci) == "true") FAIL() << "no usable display under CI";
        GTEST_SKIP() << "no display";
    }
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL));

    platform::GtkShell shell;
    platform::ShellOptions options{
        .appId = "app.velmora.shelltest",
        .title = "velmora",
        .version = "0.0.1",
        .assets = &fixtureAssets,
        .onCommand = [](const std::string&, const nlohmann::json&, Reply reply) { reply(Outcome::success()); },
        .openExternal = [](const std::string&) {},
    };
    bool closed = false;
    Poll poll{[&] {
                  if (!shell.state().visible) return false;
                  shell.close();
                  shell.emit("ws://message", {{"id", 1}, {"text", "late"}});
                  shell.emit("deep-link://new-url", nlohmann::json::array({"velm://anime/1"}));
                  shell.close();
                  shell.minimize();
                  shell.toggleMaximize();
                  shell.unmaximize();
                  shell.setFullscreen(true);
                  EXPECT_FALSE(shell.startDrag());
                  EXPECT_FALSE(shell.state().visible);
                  closed = true;
                  return true;
              },
              400};
    g_timeout_add(50, &Poll::tick, &poll);
    EXPECT_EQ(shell.run(options), 0);
    EXPECT_TRUE(closed);
    shell.emit("ws://closed", {{"id", 1}});
    shell.close();
}
