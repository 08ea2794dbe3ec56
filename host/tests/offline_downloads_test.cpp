/*
 * Tests OfflineDownloads, which keeps an HLS episode as a folder of local files under a root. It
 * fetches the playlist, segments and keys through an HttpFetcher and tracks each id through states
 * such as queued, downloading, paused, failed and done. A FakeHttp serves bodies from a map and
 * records every request. It can make an address fail or hold its answer until the session is
 * cancelled, so tests can stop a download at a known segment and then prove which parts were
 * fetched again. Work runs on other threads, so tests poll list() through eventually, and events
 * from the callback are collected under a mutex.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "core/OfflineDownloads.h"
#include "platform/linux/PosixOfflineFiles.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

// A service in memory: bodies by address, ranges honoured; an address can be
// made to fail, or to hold its answer until the session is cancelled.
class FakeHttp final : public platform::HttpFetcher {
public:
    // Address to body; an address missing here answers as a 404.
    std::map<std::string, std::string> bodies;
    // Addresses that answer with a network failure before any data.
    std::set<std::string> failing;
    // Addresses whose answer stops halfway until the session is cancelled.
    std::set<std::string> holding;
    // Guards bodies, failing, holding and fetched, which tests change while download threads read
    // them.
    std::mutex mutex;
    // Every requested address in order, failed ones included, so count can tell how often each
    // part was asked for.
    std::vector<std::string> fetched;

    std::unique_ptr<platform::HttpSession> session() override { return std::make_unique<Session>(*this); }

    std::size_t count(const std::string& url) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(fetched.begin(), fetched.end(), url));
    }

private:
    class Session final : public platform::HttpSession {
    public:
        explicit Session(FakeHttp& http) : http_(http) {}
        // Logs the request and looks up the maps under the shared lock, then works on a copy so
        // the lock is not held while data flows. A byte range is applied only when both offset and
        // length are given.
        Status fetch(const std::string& url, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> length,
                     const std::function<Status(std::string_view)>& sink) override {
            std::string body;
            bool hold = false;
            {
                std::lock_guard lock(http_.mutex);
                http_.fetched.push_back(url);
                if (http_.failing.count(url)) return Status::failure("Ошибка сети: refused");
                auto it = http_.bodies.find(url);
                if (it == http_.bodies.end()) return Status::failure("Сервер ответил 404");
                body = it->second;
                hold = http_.holding.count(url) > 0;
            }
            if (offset && length) body = body.substr(*offset, *length);
            // Half the body, then (when held) wait for the cancel.
            if (auto ok = sink(std::string_view(body).substr(0, body.size() / 2)); !ok) return ok;
            if (hold) {
                // Waits on the session's own mutex and flag, so a held fetch blocks until this
                // session is cancelled; changing holding afterwards does not release it.
                std::unique_lock lock(mutex_);
                cancelled_.wait(lock, [&] { return cancelled; });
            }
            if (cancelled) return Status::failure("Operation was cancelled");
            return sink(std::string_view(body).substr(body.size() / 2));
        }
        // Sets the flag under mutex_ and wakes every waiter, so a held fetch goes on to return its
        // cancellation failure.
        void cancel() override {
            std::lock_guard lock(mutex_);
            cancelled = true;
            cancelled_.notify_all();
        }

    private:
        FakeHttp& http_;
        std::mutex mutex_;
        std::condition_variable cancelled_;
        bool cancelled = false;
    };
};

// Every part of the test episode is served under this base.
constexpr const char* kBase = "http://media.test/hls/e1/";

// Builds a finished playlist with one AES-128 key and the given number of 4-second segments.
// Segment i is 1000 + i copies of one letter, so sizes differ; for example seg2 is 1002 bytes. The
// key body is 16 bytes.
void addEpisode(FakeHttp& http, int segments) {
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
    for (int i = 0; i < segments; ++i) {
        playlist += "#EXTINF:4,\nseg" + std::to_string(i) + ".ts\n";
        http.bodies[std::string(kBase) + "seg" + std::to_string(i) + ".ts"] = std::string(1000 + i, char('a' + i));
    }
    playlist += "#EXT-X-ENDLIST\n";
    http.bodies[std::string(kBase) + "720.m3u8"] = playlist;
    http.bodies[std::string(kBase) + "key.bin"] = "0123456789abcdef";
}

// Polls up to 500 times at 10 ms, about five seconds, then checks once more and returns whether
// done became true.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Returns the state of the list entry with this id, or "absent" when list() holds none.
std::string stateOf(OfflineDownloads& d, const std::string& id) {
    for (const auto& item : d.list())
        if (item["id"] == id) return item["state"].get<std::string>();
    return "absent";
}

class OfflineDownloadsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path root = dir.path() / "offline";
    FakeHttp http;
    platform::PosixOfflineFiles files;
    std::mutex eventsMutex;
    std::vector<json> events;

    // progressEvery of zero asks for progress events with no spacing between them. minFree and
    // parallel default to 0 and 2. The callback appends under eventsMutex, which tests also take
    // before reading events.
    std::unique_ptr<OfflineDownloads> make(std::uint64_t minFree = 0, unsigned parallel = 2) {
        OfflineDownloads::Options options{.root = root, .minFreeBytes = minFree, .parallel = parallel,
                                          .progressEvery = std::chrono::milliseconds(0)};
        return std::make_unique<OfflineDownloads>(files, http, options, [this](const json& e) {
            std::lock_guard lock(eventsMutex);
            events.push_back(e);
        });
    }
    static const std::string url() { return std::string(kBase) + "720.m3u8"; }
};

// Once done, the playlist names local key and segment files, every file is 0600 and the folder
// 0700. bytes sums the three segments (1000 + 1001 + 1002) and the 16-byte key, 3019 in all, and
// meta comes back as given.
TEST_F(OfflineDownloadsTest, KeepsPlaylistSegmentsAndKeysForTheUserAlone) {
    addEpisode(http, 3);
    auto d = make();
    ASSERT_TRUE(d->start("t1-e1-r5", url(), {{"title", "Тайтл"}}));
    ASSERT_TRUE(eventually([&] { return stateOf(*d, "t1-e1-r5") == "done"; })) << d->list().dump();

    const auto folder = root / "t1-e1-r5";
    std::ifstream playlist(folder / "index.m3u8");
    std::string text((std::istreambuf_iterator<char>(playlist)), {});
    EXPECT_NE(text.find("URI=\"k00000.key\""), std::string::npos) << text;
    EXPECT_NE(text.find("\ns00002.ts\n"), std::string::npos) << text;
    for (const char* f : {"s00000.ts", "s00001.ts", "s00002.ts", "k00000.key", "complete", "task.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_EQ(std::filesystem::file_size(folder / "s00002.ts"), 1002u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto item = d->list()[0];
    EXPECT_EQ(item["share"], 1.0);
    EXPECT_EQ(item["bytes"], 1000u + 1001u + 1002u + 16u);
    EXPECT_EQ(item["meta"]["title"], "Тайтл");
    EXPECT_EQ(item["file"], "index.m3u8");
    std::lock_guard lock(eventsMutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "done");
}

// seg2 fails, so the download stops as failed: s00001.ts is kept, and neither a .part file nor the
// complete marker exists. After resume, seg0 has been fetched once, seg2 twice (failed, then good)
// and the playlist once. So resume reuses the saved plan and the finished files.
TEST_F(OfflineDownloadsTest, AFailureKeepsWhatIsCompleteAndResumingFetchesOnlyTheRest) {
    addEpisode(http, 4);
    http.failing.insert(std::string(kBase) + "seg2.ts");
    auto d = make();
    ASSERT_TRUE(d->start("t1-e1-r5", url(), json::object()));
    ASSERT_TRUE(eventually([&] { return stateOf(*d, "t1-e1-r5") == "failed"; }));
    EXPECT_TRUE(std::filesystem::exists(root / "t1-e1-r5" / "s00001.ts"));
    EXPECT_FALSE(std::filesystem::exists(root / "t1-e1-r5" / "s00002.ts.part"));
    EXPECT_FALSE(std::filesystem::exists(root / "t1-e1-r5" / "complete"));

    {
        std::lock_guard lock(http.mutex);
        http.failing.clear();
    }
    ASSERT_TRUE(d->resume("t1-e1-r5"));
    ASSERT_TRUE(eventually([&] { return stateOf(*d, "t1-e1-r5") == "done"; }));
    EXPECT_EQ(http.count(std::string(kBase) + "seg0.ts"), 1u);
    EXPECT_EQ(http.count(std::string(kBase) + "seg2.ts"), 2u);
    EXPECT_EQ(http.count(url()), 1u);  // the plan is made once
}

// The held seg1 keeps the download running; remove must end it, delete the whole folder and drop
// the id from the list.
TEST_F(OfflineDownloadsTest, RemovingADownloadUnderWayLeavesNothing) {
    addEpisode(http, 3);
    http.holding.insert(std::string(kBase) + "seg1.ts");
    auto d = make();
    ASSERT_TRUE(d->start("t1-e1-r5", url(), json::object()));
    ASSERT_TRUE(eventually([&] { return http.count(std::string(kBase) + "seg1.ts") == 1; }));
    ASSERT_TRUE(d->remove("t1-e1-r5"));
    EXPECT_FALSE(std::filesystem::exists(root / "t1-e1-r5"));
    EXPECT_EQ(stateOf(*d, "t1-e1-r5"), "absent");
}

// Destroying the first instance while seg1 is held ends the app mid-segment, leaving s00000.ts and
// no s00001.ts. A new instance restores from disk and finishes with seg0 still counted once. The
// title is read back, so meta survives in the saved task.
TEST_F(OfflineDownloadsTest, ARestartResumesFromTheLastCompleteSegment) {
    addEpisode(http, 3);
    http.holding.insert(std::string(kBase) + "seg1.ts");
    {
        auto d = make();
        ASSERT_TRUE(d->start("t1-e1-r5", url(), {{"title", "x"}}));
        ASSERT_TRUE(eventually([&] { return http.count(std::string(kBase) + "seg1.ts") == 1; }));
    }  // the app ends mid-segment
    EXPECT_TRUE(std::filesystem::exists(root / "t1-e1-r5" / "s00000.ts"));
    EXPECT_FALSE(std::filesystem::exists(root / "t1-e1-r5" / "s00001.ts"));
    {
        std::lock_guard lock(http.mutex);
        http.holding.clear();
    }
    auto d = make();
    d->restore();
    ASSERT_TRUE(eventually([&] { return stateOf(*d, "t1-e1-r5") == "done"; })) << d->list().dump();
    EXPECT_EQ(http.count(std::string(kBase) + "seg0.ts"), 1u);
    EXPECT_EQ(d->list()[0]["meta"]["title"], "x");
}

// A pause made while seg0 is held is kept on disk, so restore brings the download back paused
// instead of restarting it; only resume continues it.
TEST_F(OfflineDownloadsTest, APausedDownloadStaysPausedAcrossARestart) {
    addEpisode(http, 3);
    http.holding.insert(std::string(kBase) + "seg0.ts");
    {
        auto d = make();
        ASSERT_TRUE(d->start("t1-e1-r5", url(), json::object()));
        ASSERT_TRUE(eventually([&] { return http.count(std::string(kBase) + "seg0.ts") == 1; }));
        ASSERT_TRUE(d->pause("t1-e1-r5"));
        EXPECT_EQ(stateOf(*d, "t1-e1-r5"), "paused");
    }
    auto d = make();
    d->restore();
    EXPECT_EQ(stateOf(*d, "t1-e1-r5"), "paused");
    {
        std::lock_guard lock(http.mutex);
        http.holding.clear();
    }
    ASSERT_TRUE(d->resume("t1-e1-r5"));
    ASSERT_TRUE(eventually([&] { return stateOf(*d, "t1-e1-r5") == "done"; }));
}

// All three downloads share seg0's held address. Two requests for it show that both running slots
// are full, and the third download stays queued. Removing one frees a slot, and the third
// download's request for seg0 raises the count to 3.
TEST_F(OfflineDownloadsTest, TwoRunAtATime) {
    addEpisode(http, 2);
    http.holding.insert(std::string(kBase) + "seg0.ts");
    auto d = make();
    for (const char* id : {"t1-e1-r1", "t1-e2-r1", "t1-e3-r1"}) ASSERT_TRUE(d->start(id, url(), json::object()));
    ASSERT_TRUE(eventually([&] { return http.count(std::string(kBase) + "seg0.ts") == 2; }));
    EXPECT_EQ(stateOf(*d, "t1-e1-r1"), "downloading");
    EXPECT_EQ(stateOf(*d, "t1-e2-r1"), "downloading");
    EXPECT_EQ(stateOf(*d, "t1-e3-r1"), "queued");
    ASSERT_TRUE(d->remove("t1-e1-r1"));
    EXPECT_TRUE(eventually([&] { return http.count(std::string(kBase) + "seg0.ts") == 3; }));
}

TEST_F(OfflineDownloadsTest, TooLittleFreeSpaceStopsWithAMessage) {
    addEpisode(http, 2);
    // A minimum free space of the largest uint64 can never be met, so start fails at once with the
    // space message and makes no folder.
    auto d = make(std::numeric_limits<std::uint64_t>::max());
    auto started = d->start("t1-e1-r5", url(), json::object());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Недостаточно места на диске");
    EXPECT_FALSE(std::filesystem::exists(root / "t1-e1-r5"));
}

// An id with folder parts, a non-http address and removal of a path outside the root are each
// refused.
TEST_F(OfflineDownloadsTest, RefusesBadNamesAndAddresses) {
    auto d = make();
    EXPECT_FALSE(d->start("../x", url(), json::object()));
    EXPECT_FALSE(d->start("t1-e1-r5", "file:///etc/passwd", json::object()));
    EXPECT_FALSE(d->remove("../../cache"));
}

// openOfflineFile returns a descriptor for a regular file. It returns a negative value for a link
// to an outside file, a path through a linked folder, a directory or a missing file. The caller
// closes any descriptor it gets.
TEST(OfflineFiles, OpensOnlyRegularFilesWithoutFollowingLinks) {
    TempDir dir;
    auto root = dir.path() / "offline";
    std::filesystem::create_directories(root / "t1-e1-r1");
    std::ofstream(root / "t1-e1-r1" / "s00000.ts") << "data";
    std::ofstream(dir.path() / "secret.key") << "secret";
    std::filesystem::create_symlink(dir.path() / "secret.key", root / "t1-e1-r1" / "k00000.key");
    std::filesystem::create_directory_symlink(dir.path(), root / "t2-e1-r1");
    std::filesystem::create_directory(root / "t1-e1-r1" / "sub.ts");

    int fd = platform::openOfflineFile(root, "t1-e1-r1/s00000.ts");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_LT(platform::openOfflineFile(root, "t1-e1-r1/k00000.key"), 0);  // a link to a file outside
    EXPECT_LT(platform::openOfflineFile(root, "t2-e1-r1/secret.key"), 0);  // a linked folder
    EXPECT_LT(platform::openOfflineFile(root, "t1-e1-r1/sub.ts"), 0);      // a folder
    EXPECT_LT(platform::openOfflineFile(root, "t1-e1-r1/missing.ts"), 0);
}

}  // namespace
