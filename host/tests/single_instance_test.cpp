/*
 * Tests UnixSingleInstance, which uses a Unix socket at a given path to decide whether a launch is
 * the first (Primary) or a later one (Secondary). A Primary calls listen and receives, through the
 * default GLib main context, the Handover each Secondary's acquire sends: its working directory
 * and argv. pumpUntil drives that context, since no main loop runs here. The tests cover
 * hand-over, a stale socket left by a dead owner, a non-socket at the path, and several processes
 * racing for the role.
 */
#include "platform/linux/UnixSingleInstance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "TestSupport.h"

using velmora::Handover;
using velmora::platform::SingleInstance;
using velmora::platform::UnixSingleInstance;

namespace {

// Runs the default main context until `done` or a few seconds have passed.
template <class F>
bool pumpUntil(F done) {
    // The five-second deadline keeps a lost hand-over from hanging the test; the final done() call
    // gives the verdict.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
    return done();
}

}  // namespace

TEST(SingleInstance, LaterLaunchHandsOverItsCommandLine) {
    TempDir dir;
    const auto path = dir.path() / "app.velmora.desktop.sock";
    UnixSingleInstance first(path);
    ASSERT_EQ(first.acquire({"/home/a", {"velmora"}}), SingleInstance::Role::Primary);
    std::vector<Handover> received;
    // The callback runs on the main context, so received only grows while pumpUntil iterates it.
    first.listen([&](Handover h) { received.push_back(std::move(h)); });

    // A non-ASCII directory, a URL with query characters and an argument with a space check that
    // each string crosses the socket unchanged.
    const Handover second{"/home/b/Загрузки", {"/usr/bin/velmora", "velm://anime/5?x=1&y=2", "два слова"}};
    {
        UnixSingleInstance later(path);
        // acquire sends the Handover and returns Secondary; the instance is then destroyed before
        // the Primary has read anything.
        EXPECT_EQ(later.acquire(second), SingleInstance::Role::Secondary);
    }
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].cwd, second.cwd);
    EXPECT_EQ(received[0].argv, second.argv);

    // The later launch did not disturb the marker: a third one reaches the first too.
    UnixSingleInstance third(path);
    EXPECT_EQ(third.acquire({"/", {"velmora"}}), SingleInstance::Role::Secondary);
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
}

TEST(SingleInstance, StaleSocketDoesNotBlockStartUp) {
    TempDir dir;
    const auto path = dir.path() / "app.velmora.desktop.sock";
    // A socket file whose owner died without removing it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the socket file, and closing without unlinking leaves it with no listener
    // behind it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));

    {
        UnixSingleInstance first(path);
        // acquire must find that nothing answers on the stale socket and take over as Primary.
        EXPECT_EQ(first.acquire({"/", {"velmora"}}), SingleInstance::Role::Primary);
        std::vector<Handover> received;
        first.listen([&](Handover h) { received.push_back(std::move(h)); });
        UnixSingleInstance later(path);
        EXPECT_EQ(later.acquire({"/", {"velmora", "velm://x"}}), SingleInstance::Role::Secondary);
        ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }));
    }
    // The first instance removes its marker when it ends.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, SomethingElseAtThePathIsAnError) {
    TempDir dir;
    const auto path = dir.path() / "app.velmora.desktop.sock";
    // A directory at the socket path is neither a live instance nor a stale socket.
    std::filesystem::create_directory(path);
    UnixSingleInstance first(path);
    // acquire throws, and the directory is left in place.
    EXPECT_THROW(first.acquire({"/", {"velmora"}}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(SingleInstance, LaunchesStartedTogetherMakeExactlyOneFirst) {
    TempDir dir;
    const auto path = dir.path() / "app.velmora.desktop.sock";
    // Six processes race in each of twenty rounds, and every odd round starts from a stale socket.
    constexpr int kLaunches = 6;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 1) {  // every other round starts from a marker left by a crashed run
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, path.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            close(fd);
        }
        // start releases all children at once, roles carries each child's one-character result,
        // and finish keeps every child alive until the parent has read all roles.
        int start[2], roles[2], finish[2];
        ASSERT_EQ(pipe(start), 0);
        ASSERT_EQ(pipe(roles), 0);
        ASSERT_EQ(pipe(finish), 0);
        for (int i = 0; i < kLaunches; ++i) {
            // The parent goes on forking; only the child runs the rest of the body.
            if (fork() != 0) continue;
            close(start[1]), close(roles[0]), close(finish[1]);
            char c;
            // read returns 0 only at end of file, which comes when the parent closes the write end
            // of start.
            if (read(start[0], &c, 1) != 0) _exit(3);  // all launches go when the pipe closes
            // 'e' remains if acquire threw, which would spoil the expected string.
            char role = 'e';
            {
                UnixSingleInstance instance(path);
                try {
                    role = instance.acquire({"/", {"velmora"}}) == SingleInstance::Role::Primary ? 'p' : 's';
                } catch (const std::exception&) {
                }
                if (write(roles[1], &role, 1) != 1) _exit(3);
                if (read(finish[0], &c, 1) != 0) _exit(3);  // keep the marker until every launch has decided
            }
            _exit(0);
        }
        // The parent closes the ends it does not use; otherwise the children would never see end
        // of file.
        close(start[0]), close(roles[1]), close(finish[0]);
        close(start[1]);
        std::string got;
        char c;
        while (got.size() < kLaunches && read(roles[0], &c, 1) == 1) got += c;
        // Closing finish lets the children destroy their instances and exit.
        close(finish[1]);
        close(roles[0]);
        // Every child is reaped before the socket path is checked.
        while (wait(nullptr) > 0) {
        }
        std::sort(got.begin(), got.end());
        // Sorted, the roles must be exactly one 'p' and five 's'.
        EXPECT_EQ(got, "psssss");
        EXPECT_FALSE(std::filesystem::exists(path));  // the first removed its marker
    }
}
