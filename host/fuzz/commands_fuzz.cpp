// Fuzz target: a message the page posts to the host ({token, command, args} as JSON
// text), through the bridge's parsing and the dispatcher into every command, with
// the platform parts replaced by stand-ins, the file store in a scratch folder,
// and the commands' background work answered through a stand-in main loop.
//
// Beyond "no crash, no sanitizer report" it checks that every command answers
// exactly once, that an error always has a text, that anything written to the
// Discord pipe is a well-formed frame of valid JSON, and that a file written
// with valid UTF-8 reads back unchanged.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Bridge.h"
#include "core/Discord.h"
#include "core/Dispatch.h"
#include "core/FileStore.h"
#include "core/HostCommands.h"
#include "core/Protector.h"
#include "core/Utf8.h"
#include "platform/linux/PosixFileSystem.h"
#include "TestSupport.h"

using namespace velmora;
using nlohmann::json;

namespace {

constexpr const char* kToken = "fuzz-token";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "commands fuzz: %s\n", what);
    std::abort();
}

struct Window : platform::WindowControl {
    void minimize() override {}
    void toggleMaximize() override {}
    void unmaximize() override {}
    void close() override {}
    void closeReady() override {}
    bool startDrag() override { return true; }
    void setFullscreen(bool) override {}
    void setCompact(bool) override {}
    void present() override {}
    platform::WindowState state() const override { return {.width = 1024, .height = 650}; }
};

struct Idle : platform::IdleInhibitor {
    Status keepAwake(bool) override { return success(); }
};

struct Notifier : platform::Notifier {
    Status show(const platform::Notice&) override { return success(); }
    void onOpen(std::function<void(std::int64_t)>) override {}
};

// What reaches the desktop's media controls has passed the command's checks.
struct Media : platform::MediaControls {
    void update(const platform::MediaState& state) override {
        if (state.title.empty() || !isValidUtf8(state.title) || !isValidUtf8(state.artist) ||
            !isValidUtf8(state.album))
            fail("the media controls got a title or names that are not valid UTF-8");
        if (!state.artUrl.empty() && state.artUrl.rfind("http://", 0) != 0 && state.artUrl.rfind("https://", 0) != 0)
            fail("the media controls got a picture that is not http(s)");
        if (state.lengthUs < 0 || state.positionUs < 0 || !(state.rate > 0))
            fail("the media controls got a negative time or a rate that is not positive");
    }
    void clear() override {}
    void onRequest(std::function<void(const platform::MediaRequest&)>) override {}
};

struct Sockets : platform::WebSocketClient {
    void connect(const std::string&, const std::map<std::string, std::string>&, Connected done) override {
        done(std::uint64_t{1});
    }
    Status send(std::uint64_t, const std::string&) override { return success(); }
    Status close(std::uint64_t, int, const std::string&) override { return success(); }
};

// A Discord client that accepts the handshake and checks every frame it is sent.
struct Pipe : platform::DiscordPipe {
    bool open() override { return true; }
    Status write(std::string_view bytes) override {
        if (bytes.size() < 8) fail("Discord frame shorter than its header");
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::uint32_t length = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
        if (length != bytes.size() - 8) fail("Discord frame length does not match its payload");
        const auto payload = bytes.substr(8);
        if (!isValidUtf8(payload) || json::parse(payload, nullptr, false).is_discarded())
            fail("Discord frame payload is not valid JSON");
        return success();
    }
    Result<std::string> read(std::size_t size) override {
        if (size == 8) return std::string("\x01\0\0\0\x02\0\0\0", 8);
        return std::string(size, ' ');
    }
};

std::filesystem::path scratchFolder() {
    // Commands write through fsync: a memory file system keeps that cheap.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                               : std::filesystem::temp_directory_path();
    std::string pattern = (base / "velmora-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("no scratch folder");
    return pattern;
}

struct Host {
    std::filesystem::path dir = scratchFolder();
    Config config = buildConfig();
    platform::PosixFileSystem fileSystem;
    FileStore files{fileSystem, dir};
    Window window;
    Protector protector{nullptr, fileSystem, dir / "secret.key"};
    DiscordRpc discord{"1234567890123456789", "Velmora", 4242};
    Sockets sockets;
    Idle idle;
    Notifier notifier;
    Media media;
    MainQueue mainQueue;
    BackgroundWork background{mainQueue.poster()};
    Dispatcher dispatcher;
    std::shared_ptr<int> lastAnswers;  // answers of the previous command so far
    unsigned runs = 0;

    Host() {
        discord.connect(std::make_unique<Pipe>());
        if (!discord.connected()) fail("the stand-in Discord client did not connect");
        registerHostCommands(dispatcher, HostServices{
                                             .config = config,
                                             .files = files,
                                             .window = window,
                                             .protector = protector,
                                             .discord = discord,
                                             .sockets = sockets,
                                             .os = {{"type", "linux"}},
                                             .openExternal = [](const std::string&) {},
                                             .currentLink = [] { return std::optional<std::string>(); },
                                             .background = background,
                                             .idle = idle,
                                             .notifier = notifier,
                                             .media = media,
                                         });
    }
    ~Host() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    Outcome call(const std::string& command, const json& args) {
        // A second answer to the previous command would have been run by now.
        if (lastAnswers && *lastAnswers != 1) fail("a command answered more than once");
        auto answers = std::make_shared<int>(0);
        auto outcome = std::make_shared<Outcome>();
        dispatcher.dispatch(command, args, [answers, outcome](Outcome o) {
            ++*answers;
            *outcome = std::move(o);
        });
        if (!mainQueue.runUntil([&] { return *answers > 0; })) fail("a command did not answer");
        lastAnswers = answers;
        if (!outcome->ok && outcome->error.empty()) fail("an error without a text");
        if (outcome->ok) (void)toJsonText(outcome->value);
        return *outcome;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Host host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = parseBridgeMessage(text, kToken);
    if (!message) {
        if (message.error().empty()) fail("a refused message without a text");
        return 0;
    }
    auto outcome = host.call(message->command, message->args);

    // What was written comes back as it was.
    if (outcome.ok && message->command == "write_json") {
        const auto& args = message->args;
        const auto data = args["data"].get<std::string>();
        if (isValidUtf8(data)) {
            auto back = host.call("read_json", {{"filename", args["filename"]}});
            if (!back.ok || back.value != data) fail("read_json does not give back what write_json wrote");
        }
    }
    // Keep the scratch folder small.
    if (++host.runs % 512 == 0) {
        std::error_code ec;
        std::filesystem::remove_all(host.dir / "cache", ec);
    }
    return 0;
}
