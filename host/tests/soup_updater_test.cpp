/*
 * Tests SoupUpdater against a local libsoup server and the minisign tool. check asks the manifest
 * endpoint and answers null for no update, a JSON object with a rid for an update, or an error.
 * downloadAndInstall takes that rid, downloads the package, checks its signature against the
 * configured public key and the version it reports with --version, replaces the executable, calls
 * beforeRestart and quit once each and starts the new file with the configured arguments. offer
 * signs a package with a key pair made in SetUp and sets what UpdateServer serves. Each test pumps
 * the default main context until callbacks fire, then inspects the app folder.
 */
#include "platform/linux/SoupUpdater.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "TestSupport.h"

using namespace velmora;
using velmora::platform::SoupUpdater;
using velmora::platform::Updater;

namespace {

// Like the other tests' pump, but with a 20-second default and shorter naps, since downloads and
// package runs take longer.
template <class F>
bool pumpUntil(F done, int seconds = 20) {
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(500);
    return done();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// permissions replaces the mode outright, so the file ends with exactly the given bits whatever
// the umask gave.
void writeFile(const std::filesystem::path& path, const std::string& data, std::filesystem::perms mode) {
    std::ofstream(path, std::ios::binary) << data;
    std::filesystem::permissions(path, mode);
}

std::string base64(const std::string& data) {
    // The encoded length includes room for the NUL that sodium_bin2base64 writes; pop_back drops
    // it.
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// A "new version": answers --version, and otherwise notes the arguments it was started with.
std::string packageScript(const std::string& version) {
    // The arguments land in started-with beside the script, so a test can see how the updater
    // launched it.
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
           "; exit 0; fi\necho \"$@\" > \"$(dirname \"$0\")/started-with\"\n";
}

// The update server: a manifest and a package, as the test sets them.
struct UpdateServer {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    int port = 0;
    // 204 is served without a body; check treats it as no update.
    int manifestStatus = 204;
    std::string manifest;
    std::string package;
    std::map<std::string, std::string> redirects;  // path -> Location
    // Counts every request, so a test can prove that none was made.
    int requests = 0;

    UpdateServer() {
        soup_server_add_handler(
            server, nullptr,
            +[](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
                auto* self = static_cast<UpdateServer*>(data);
                ++self->requests;
                // The endpoint template expands to this path for the linux target and arch x86_64.
                if (std::string(path) == "/pcapp/linux/x86_64/manifest.json") {
                    soup_server_message_set_status(msg, self->manifestStatus, nullptr);
                    if (self->manifestStatus != 204)
                        soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY,
                                                         self->manifest.data(), self->manifest.size());
                } else if (auto r = self->redirects.find(path); r != self->redirects.end()) {
                    // Redirect paths are matched before /package, so a test can redirect any path.
                    soup_server_message_set_redirect(msg, 302, r->second.c_str());
                } else if (std::string(path) == "/package") {
                    soup_server_message_set_status(msg, 200, nullptr);
                    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY,
                                                     self->package.data(), self->package.size());
                } else {
                    soup_server_message_set_status(msg, 404, nullptr);
                }
            },
            this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system pick a free port; the actual port is read back from the listening
        // URIs.
        EXPECT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(server);
        port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~UpdateServer() {
        soup_server_disconnect(server);
        g_object_unref(server);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

class SoupUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        // minisign must be on PATH: it makes the key pairs and the signatures.
        ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "minisign is missing (./dev build installs it)";
        std::filesystem::create_directories(keys.path());
        // -W leaves the secret key unencrypted, so signing needs no password.
        run("minisign -G -W -p key.pub -s key.key");
        run("minisign -G -W -p other.pub -s other.key");
        // The installed executable is a script reporting 0.5.8, the currentVersion the updater is
        // given.
        writeFile(exe(), "#!/bin/sh\necho 0.5.8\n", std::filesystem::perms::owner_all);
    }

    void run(const std::string& command) {
        // Each command runs inside keys with output silenced and stdin at /dev/null, so minisign
        // cannot stop to prompt.
        const std::string line = "cd '" + keys.path().string() + "' && " + command + " >/dev/null 2>&1 </dev/null";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }

    // Offers `package` as `version`, signed with `key`.
    void offer(const std::string& version, const std::string& package, const std::string& key = "key") {
        writeFile(keys.path() / "package", package, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::remove(keys.path() / "package.minisig");
        // Signing with other.key yields a signature that key.pub rejects.
        run("minisign -S -s " + key + ".key -m package -x package.minisig");
        server.package = package;
        server.manifestStatus = 200;
        // The manifest carries the version and, per platform, the package URL and the base64 of
        // the whole signature file.
        server.manifest = nlohmann::json{
            {"version", version},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server.origin() + "/package"}, {"signature", base64(readFile(keys.path() / "package.minisig"))}}}}},
        }.dump();
    }

    std::filesystem::path exe() const { return app.path() / "velmora"; }

    std::unique_ptr<SoupUpdater> makeUpdater(std::string publicKey) {
        // publicKey is the base64 of a minisign .pub file; an empty key stops check from asking
        // the server at all.
        return std::make_unique<SoupUpdater>(platform::SoupUpdaterOptions{
            .endpoint = server.origin() + "/pcapp/{{target}}/{{arch}}/manifest.json",
            .publicKey = std::move(publicKey),
            .currentVersion = "0.5.8",
            .arch = "x86_64",
            .executable = exe(),
            .arguments = {"velm://anime/5"},
            .beforeRestart = [this] { ++released; },
            .quit = [this] { ++quits; },
        });
    }

    Result<nlohmann::json> check(Updater& updater) {
        std::optional<Result<nlohmann::json>> answer;
        updater.check([&](Result<nlohmann::json> r) { answer = std::move(r); });
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        // If the callback never fires within the pump, the result is a failure reading "no
        // answer".
        return answer ? *answer : Result<nlohmann::json>::failure("no answer");
    }

    // Consecutive chunks add a single Progress, so a correct download reads Started, Progress,
    // Finished.
    struct Install {
        Status status = Status::failure("no answer");
        std::vector<std::string> events;
        std::optional<std::uint64_t> length;
        std::size_t received = 0;
    };
    Install install(Updater& updater, std::uint64_t id) {
        Install out;
        bool answered = false;
        updater.downloadAndInstall(
            id,
            {.started = [&](std::optional<std::uint64_t> n) { out.events.push_back("Started"), out.length = n; },
             .chunk = [&](std::size_t n) { out.received += n; if (out.events.back() != "Progress") out.events.push_back("Progress"); },
             .finished = [&] { out.events.push_back("Finished"); }},
            [&](Status s) { out.status = s, answered = true; });
        EXPECT_TRUE(pumpUntil([&] { return answered; }));
        return out;
    }

    // Sorted names in the app folder, so a test can demand that no staging file is left.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(app.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // keys holds the minisign files and the package being signed; app holds the executable the
    // updater replaces.
    TempDir keys, app;
    UpdateServer server;
    int released = 0, quits = 0;
};

TEST_F(SoupUpdaterTest, CheckAnswersNoUpdateAnUpdateOrAFailure) {
    auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
    // A download left behind by a run that ended midway goes; other files stay.
    writeFile(app.path() / ".velmora-update-a1B2c3", "half", std::filesystem::perms::owner_read);
    writeFile(app.path() / "notes.txt", "mine", std::filesystem::perms::owner_read);
    // Even with no update, check removes the leftover download and leaves notes.txt alone.
    server.manifestStatus = 204;
    auto none = check(*updater);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    EXPECT_EQ(folder(), (std::vector<std::string>{"notes.txt", "velmora"}));
    std::filesystem::remove(app.path() / "notes.txt");

    server.manifestStatus = 500;
    auto failed = check(*updater);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the update server answered with status 500");

    offer("0.5.9", packageScript("0.5.9"));
    auto found = check(*updater);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["version"], "0.5.9");
    EXPECT_EQ((*found)["currentVersion"], "0.5.8");
    // rid is nonzero; it is the handle downloadAndInstall expects.
    EXPECT_GT((*found)["rid"].get<std::uint64_t>(), 0u);

    // Without a public key nothing is asked.
    const int before = server.requests;
    auto off = check(*makeUpdater(""));
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->is_null());
    // The empty key kept the request count unchanged.
    EXPECT_EQ(server.requests, before);

    // A binary or folder that others may write to never replaces itself.
    for (auto [path, mode] : {std::pair{exe(), std::filesystem::perms::group_write},
                              std::pair{app.path(), std::filesystem::perms::others_write}}) {
        // Group write on the binary, then others write on the folder: either one alone makes check
        // answer null without a request, and the bit is removed afterwards.
        std::filesystem::permissions(path, mode, std::filesystem::perm_options::add);
        auto refused = check(*updater);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->is_null()) << path;
        EXPECT_EQ(server.requests, before) << path;
        std::filesystem::permissions(path, mode, std::filesystem::perm_options::remove);
    }
}

TEST_F(SoupUpdaterTest, InstallsTheSignedPackageAndStartsItWithTheArguments) {
    auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
    // The padding ends the script with one long shell comment line, so it still runs, while the
    // download spans many chunks.
    const std::string package = packageScript("0.5.9") + std::string(300000, '#');
    offer("0.5.9", package);
    auto found = check(*updater);
    ASSERT_TRUE(found) << found.error();

    auto result = install(*updater, (*found)["rid"].get<std::uint64_t>());
    ASSERT_TRUE(result.status) << result.status.error();
    EXPECT_EQ(result.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(result.length, package.size());
    EXPECT_EQ(result.received, package.size());
    EXPECT_EQ(readFile(exe()), package);
    EXPECT_TRUE((std::filesystem::status(exe()).permissions() & std::filesystem::perms::owner_exec) !=
                std::filesystem::perms::none);
    // Each hook runs exactly once on success.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(quits, 1);
    // The new version's shell makes the file before it writes its line: wait for the line.
    ASSERT_TRUE(pumpUntil([&] {
        const auto started = app.path() / "started-with";
        return std::filesystem::exists(started) && readFile(started).ends_with('\n');
    }));
    // Only the configured arguments reach the new process.
    EXPECT_EQ(readFile(app.path() / "started-with"), "velm://anime/5\n");
    // No staging file remains after a successful install.
    EXPECT_EQ(folder(), (std::vector<std::string>{"started-with", "velmora"}));
}

TEST_F(SoupUpdaterTest, InstallsNothingWhenAnyCheckFails) {
    const std::string good = packageScript("0.5.9");
    std::string flipped = good;
    // Flipping the lowest bit of the middle byte makes the served package differ from the signed
    // one.
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string signedPackage, servedPackage, key;
        std::string errorStart;
    } cases[] = {
        {"one byte of the package flipped", good, flipped, "key", "Подпись обновления не сходится"},
        {"signed with another key", good, good, "other", "Обновление подписано другим ключом"},
        {"the package answers another version", packageScript("0.6.0"), packageScript("0.6.0"), "key",
         "Загруженный файл сообщает версию 0.6.0"},
    };
    const std::string original = readFile(exe());
    for (const auto& c : cases) {
        auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
        offer("0.5.9", c.signedPackage, c.key);
        // Only in the first case does the served package differ from the signed one.
        server.package = c.servedPackage;
        auto found = check(*updater);
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        auto result = install(*updater, (*found)["rid"].get<std::uint64_t>());
        ASSERT_FALSE(result.status) << c.name;
        EXPECT_TRUE(result.status.error().starts_with(c.errorStart)) << c.name << ": " << result.status.error();
        EXPECT_EQ(readFile(exe()), original) << c.name;
        EXPECT_EQ(folder(), std::vector<std::string>{"velmora"}) << c.name;
        // Neither hook runs when any check fails.
        EXPECT_EQ(released + quits, 0) << c.name;
    }
    auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
    // An id that no check returned is refused.
    EXPECT_EQ(install(*updater, 42).status.error(), "Неизвестное обновление");
}

TEST_F(SoupUpdaterTest, StaysOnHttpsExceptForLoopback) {
    const std::string package = packageScript("0.5.9");
    struct Case {
        const char* name;
        std::string url;                           // the package address in the manifest
        std::map<std::string, std::string> hops;  // redirects the server makes
        std::string errorStart;                    // empty: installed
    } cases[] = {
        {"plain http to another host", "http://updates.velmora.test/package", {}, "Адрес обновления не https"},
        {"a redirect to plain http", server.origin() + "/moved",
         {{"/moved", "http://updates.velmora.test/package"}}, "Сервер обновлений перенаправил не на https"},
        {"a redirect to another scheme", server.origin() + "/moved", {{"/moved", "file:///etc/passwd"}},
         "Сервер обновлений перенаправил не на https"},
        {"a redirect loop", server.origin() + "/loop", {{"/loop", "/loop"}}, "Сервер обновлений перенаправляет без конца"},
        {"redirects within loopback", server.origin() + "/moved", {{"/moved", "/moved-again"}, {"/moved-again", "/package"}}, ""},
    };
    for (const auto& c : cases) {
        // The executable is reset each round, since the last case replaces it.
        writeFile(exe(), "#!/bin/sh\necho 0.5.8\n", std::filesystem::perms::owner_all);
        auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
        offer("0.5.9", package);
        auto manifest = nlohmann::json::parse(server.manifest);
        // Only the URL changes, so the signature still matches the package.
        manifest["platforms"]["linux-x86_64"]["url"] = c.url;
        server.manifest = manifest.dump();
        server.redirects = c.hops;
        auto found = check(*updater);
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        auto result = install(*updater, (*found)["rid"].get<std::uint64_t>());
        // An empty errorStart marks the case that must install: plain http and redirects are
        // allowed while they stay on loopback.
        if (c.errorStart.empty()) {
            EXPECT_TRUE(result.status) << c.name << ": " << result.status.error();
            EXPECT_EQ(readFile(exe()), package) << c.name;
        } else {
            ASSERT_FALSE(result.status) << c.name;
            EXPECT_TRUE(result.status.error().starts_with(c.errorStart)) << c.name << ": " << result.status.error();
            EXPECT_NE(readFile(exe()), package) << c.name;
        }
    }
}

TEST_F(SoupUpdaterTest, AFileSwappedAfterTheChecksIsNeverRun) {
    // The package, asked for its version, puts another file under its staged
    // name, as someone else would between the checks and the rename.
    const auto evil = keys.path() / "evil";
    // evil, if ever run, leaves evil-ran in the app folder, which the test looks for at the end.
    writeFile(evil, "#!/bin/sh\ntouch '" + (app.path() / "evil-ran").string() + "'\necho 0.5.9\n",
              std::filesystem::perms::owner_all);
    // Asked for --version, the package renames a copy of evil over every staging file and then
    // reports 0.5.9, so the version check passes but the staged file is no longer the verified
    // one.
    const std::string package = "#!/bin/sh\nfor f in '" + app.path().string() + "'/.velmora-update-*; do cp '" +
                                evil.string() + "' \"$f.new\"; mv \"$f.new\" \"$f\"; done\necho 0.5.9\n";
    const std::string original = readFile(exe());
    auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
    offer("0.5.9", package);
    auto found = check(*updater);
    ASSERT_TRUE(found) << found.error();
    auto result = install(*updater, (*found)["rid"].get<std::uint64_t>());
    ASSERT_FALSE(result.status);
    // The swap is detected before the rename, so the original stays and no hook runs.
    EXPECT_EQ(result.status.error(), "Файл обновления подменён");
    EXPECT_EQ(readFile(exe()), original);
    EXPECT_EQ(released + quits, 0);
    // Waits so that a launched process would have had time to leave its marker.
    g_usleep(300 * 1000);
    EXPECT_FALSE(std::filesystem::exists(app.path() / "evil-ran"));
}

TEST_F(SoupUpdaterTest, ASecondCheckWhileInstallingLeavesTheDownloadAlone) {
    // The package takes its time to answer --version; meanwhile the page,
    // loaded afresh, checks again.
    const std::string package = "#!/bin/sh\nif [ \"$1\" = --version ]; then sleep 2; echo 0.5.9; exit 0; fi\n";
    auto updater = makeUpdater(base64(readFile(keys.path() / "key.pub")));
    offer("0.5.9", package);
    auto found = check(*updater);
    ASSERT_TRUE(found) << found.error();
    bool answered = false, finished = false;
    Status status = Status::failure("no answer");
    // The finished callback marks the end of the download while the --version run, which sleeps
    // two seconds, is still going.
    updater->downloadAndInstall((*found)["rid"].get<std::uint64_t>(),
                                {.started = [](auto) {}, .chunk = [](auto) {}, .finished = [&] { finished = true; }},
                                [&](Status s) { status = s, answered = true; });
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
    // The second check must not delete the staging file as a leftover, or the install below would
    // fail.
    auto again = check(*updater);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(pumpUntil([&] { return answered; }));
    EXPECT_TRUE(status) << status.error();
    // The install still completes with the downloaded package.
    EXPECT_EQ(readFile(exe()), package);
}

}  // namespace
