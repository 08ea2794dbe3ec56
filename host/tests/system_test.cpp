/*
 * Checks the platform helpers that choose the per-user data folder, the path of the
 * single-instance socket and the OS description given to the page. Each case sets environment
 * variables through a ScopedEnv object that exists only inside its braces or loop iteration.
 */
#include "platform/System.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "TestSupport.h"

using namespace velmora::platform;

TEST(System, DataFolderFollowsXdgRules) {
    {
        // An absolute XDG_DATA_HOME is used exactly as given.
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(userDataHome(), std::filesystem::path("/srv/data"));
    }
    ScopedEnv home("HOME", "/home/viewer");
    // An empty or relative XDG_DATA_HOME is ignored, so the folder falls back to .local/share
    // under HOME.
    for (const char* ignored : {"", "relative/data"}) {
        ScopedEnv data("XDG_DATA_HOME", ignored);
        EXPECT_EQ(userDataHome(), std::filesystem::path("/home/viewer/.local/share")) << ignored;
    }
}

TEST(System, SingleInstanceMarkerLivesInTheRuntimeFolder) {
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(singleInstancePath("app.velmora.desktop"),
                  std::filesystem::path("/run/user/1000/app.velmora.desktop.sock"));
    }
    // With no runtime folder, the socket goes to /tmp and carries the user id, so each user gets
    // their own marker.
    ScopedEnv none("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(singleInstancePath("app.velmora.desktop"),
              std::filesystem::path("/tmp/app.velmora.desktop-" + std::to_string(getuid()) + ".sock"));
}

TEST(System, OsInfoForThePage) {
    auto os = osInfo();
    EXPECT_EQ(os["type"], "linux");
    EXPECT_EQ(os["family"], "unix");
    EXPECT_EQ(os["exeExtension"], "");
    EXPECT_EQ(os["eol"], "\n");
    // Only "arch" depends on the build machine, so the test checks only that it is not empty.
    EXPECT_FALSE(os["arch"].get<std::string>().empty());
}
