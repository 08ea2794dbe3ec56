// The Velmora desktop host: one window with the embedded UI, the page's commands,
// single instance with deep-link hand-over.
#include <gtk/gtk.h>
#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Background.h"
#include "core/Bridge.h"
#include "core/Discord.h"
#include "core/Dispatch.h"
#include "core/FileStore.h"
#include "core/HostCommands.h"
#include "core/Links.h"
#include "core/OfflineCommands.h"
#include "core/OfflineDownloads.h"
#include "core/Protector.h"
#include "core/UpdaterCommands.h"
#include "platform/System.h"
#include "platform/linux/GioMediaControls.h"
#include "platform/linux/GioNotifier.h"
#include "platform/linux/GtkIdleInhibitor.h"
#include "platform/linux/GtkShell.h"
#include "platform/linux/LibsecretStore.h"
#include "platform/linux/PosixFileSystem.h"
#include "platform/linux/PosixOfflineFiles.h"
#include "platform/linux/SoupHttpFetcher.h"
#include "platform/linux/SoupUpdater.h"
#include "platform/linux/SoupWebSocketClient.h"
#include "platform/linux/UnixDiscordPipe.h"
#include "platform/linux/UnixSingleInstance.h"

namespace velmora {
extern const AssetTable uiAssets;
}

using namespace velmora;

namespace {

// The build settings; a test build of the next version only changes its version.
Config appConfig() {
    Config config = buildConfig();
#ifdef VELMORA_VERSION_OVERRIDE
    config.version = VELMORA_VERSION_OVERRIDE;
#endif
    return config;
}

constexpr int kStartFailed = 101;

int startFailed(const std::string& reason) {
    std::fprintf(stderr, "velmora: не удалось запустить приложение: %s\n", reason.c_str());
    return kStartFailed;
}

std::string currentFolder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

std::string randomToken() {
    unsigned char bytes[24];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    return value && std::string(value) == "1";
}

// Start-up measurements (bench/cold-start): with VELMORA_BENCH_STDOUT=1 the page's
// "velmora:" performance marks are printed to stdout as
// "velmora-bench mark NAME EPOCH_MS" (the mark's wall-clock time).
constexpr const char* kBenchMarkScript = R"JS(
(() => {
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        if (e.name.startsWith("velmora:"))
          window.velmoraHost.invoke("bench_mark", { name: e.name, time: String(performance.timeOrigin + e.startTime) });
    }).observe({ type: "mark" });
  } catch (e) { console.error(e); }
})();
)JS";

void addBenchMark(Dispatcher& commands) {
    commands.addSync("bench_mark", [](const Args& a) {
        const auto name = a.text("name");
        const auto time = a.text("time");
        if (name.empty() || name.find_first_of(" \r\n") != std::string::npos ||
            time.find_first_not_of("0123456789.") != std::string::npos)
            return Outcome::failure("bad mark");
        std::printf("velmora-bench mark %s %s\n", name.c_str(), time.c_str());
        std::fflush(stdout);
        return Outcome::success();
    });
}

// Diagnostics of an automated run (--automation): the page's console lines go to
// stderr as "velmora page LEVEL: TEXT", one line each, so a driven run's output
// shows what the page reported. The page never logs credentials; nothing else
// is added here.
constexpr const char* kPageConsoleScript = R"JS(
(() => {
  const text = (a) => {
    if (a instanceof Error) return `${a.name}: ${a.message}`;
    if (typeof a === "string") return a;
    try { return JSON.stringify(a); } catch { return String(a); }
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      original(...args);
      try {
        window.velmoraHost.invoke("page_console", { level, text: args.map(text).join(" ") }).catch(() => {});
      } catch {}
    };
  }
})();
)JS";

void addPageConsole(Dispatcher& commands) {
    commands.addSync("page_console", [](const Args& a) {
        std::string line = a.text("text");
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        std::fprintf(stderr, "velmora page %s: %s\n", a.text("level").c_str(), line.c_str());
        return Outcome::success();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Asked by the updater of the new binary before it is installed, and by packaging checks.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("%s\n", appConfig().version.c_str());
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) return startFailed("libsodium");

    // Flags of the host itself are not part of the command line the link rule sees.
    std::vector<std::string> commandLine;
    bool automation = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string(argv[i]) == "--automation") automation = true;
        else commandLine.emplace_back(argv[i]);
    }

    Config config = appConfig();
    if (const char* service = std::getenv("VELMORA_SERVICE"); service && *service) {
        auto overridden = withServiceOrigin(config, service);
        if (!overridden) return startFailed(overridden.error());
        config = *overridden;
    }

    // Discord is connected once, before the single-instance check; a missing client
    // leaves the holder empty and start-up goes on.
    DiscordRpc discord(config.discordAppId, config.discordLargeText, platform::processId());
    discord.connect(std::make_unique<platform::UnixDiscordPipe>(platform::discordIpcFolders()));

    const auto dataHome = platform::userDataHome();
    const auto dataFolder = dataHome ? std::optional(*dataHome / config.appId) : std::nullopt;
    platform::PosixFileSystem fileSystem;
    FileStore files(fileSystem, dataFolder);

    platform::GtkShell shell;
    // Declared after the shell: an inhibition still held is released before the application goes.
    platform::GtkIdleInhibitor idle;
    platform::GioNotifier notifier;
    // Pressing a notice brings the window up on the title's page.
    notifier.onOpen([&](std::int64_t animeId) {
        shell.window().present();
        shell.emit("notification://open-title", {{"anime_id", animeId}});
    });
    // The app's own player in the desktop's media controls; its requests go to the page.
    platform::GioMediaControls media("Velmora", config.appId);
    media.onRequest([&](const platform::MediaRequest& request) {
        if (request.kind == platform::MediaRequest::Kind::Raise) shell.window().present();
        else shell.emit("media-controls://request", mediaRequestPayload(request));
    });
    platform::LibsecretStore secrets(config.appId);
    // The key file is the fallback when no Secret Service answers; it sits in the
    // data folder, not in the page's cache folder.
    Protector protector(&secrets, fileSystem, dataFolder ? std::optional(*dataFolder / "secret.key") : std::nullopt);
    platform::SoupWebSocketClient sockets({
        .message = [&](std::uint64_t id, const std::string& text) {
            shell.emit("ws://message", {{"id", id}, {"text", text}});
        },
        .error = [&](std::uint64_t id, const std::string& text) {
            shell.emit("ws://error", {{"id", id}, {"text", text}});
        },
        .closed = [&](std::uint64_t id, int code, const std::string& reason) {
            shell.emit("ws://closed", {{"id", id}, {"code", code}, {"reason", reason}});
        },
    });
    std::optional<std::string> currentLink = linkFromCommandLine(commandLine);

    // Downloaded episodes: <data folder>/offline. VELMORA_OFFLINE_MIN_FREE_MB sets the
    // free space a download stops below (for tests; 500 MB otherwise).
    const auto offlineRoot = dataFolder ? *dataFolder / "offline" : std::filesystem::path();
    platform::PosixOfflineFiles offlineFiles;
    platform::SoupHttpFetcher offlineHttp(config.appName + "/" + config.version);
    OfflineDownloads::Options offlineOptions{.root = offlineRoot};
    if (const char* mb = std::getenv("VELMORA_OFFLINE_MIN_FREE_MB"); mb && *mb)
        offlineOptions.minFreeBytes = std::strtoull(mb, nullptr, 10) << 20;
    std::optional<OfflineDownloads> downloads;
    if (dataFolder)
        downloads.emplace(offlineFiles, offlineHttp, offlineOptions, [&shell](const nlohmann::json& status) {
            platform::runOnMainThread([&shell, status] { shell.emit("offline://progress", status); });
        });

    // Declared after everything its jobs use, so it finishes them (a last write of
    // the page's files included) before those go.
    BackgroundWork background(platform::runOnMainThread);

    Dispatcher commands;
    registerHostCommands(commands, HostServices{
                                       .config = config,
                                       .files = files,
                                       .window = shell.window(),
                                       .protector = protector,
                                       .discord = discord,
                                       .sockets = sockets,
                                       .os = platform::osInfo(),
                                       .openExternal = platform::openWithSystemHandler,
                                       .currentLink = [&] { return currentLink; },
                                       .background = background,
                                       .idle = idle,
                                       .notifier = notifier,
                                       .media = media,
                                   });

    if (downloads) registerOfflineCommands(commands, *downloads, background);

    const bool benchMarks = envFlag("VELMORA_BENCH_STDOUT");
    if (benchMarks) addBenchMark(commands);
    if (automation) addPageConsole(commands);

    platform::UnixSingleInstance instance(platform::singleInstancePath(config.appId));
    try {
        if (instance.acquire({currentFolder(), commandLine}) == platform::SingleInstance::Role::Secondary) return 0;
    } catch (const std::exception& e) {
        return startFailed(e.what());
    }
    // Downloads left unfinished by the last run go on (this is the running instance).
    if (downloads)
        background.run("offline", [&] { downloads->restore(); return Outcome::success(); }, [](Outcome) {});
    instance.listen([&](Handover handover) {
        if (auto link = linkFromCommandLine(handover.argv)) {
            currentLink = link;
            shell.emit("deep-link://new-url", nlohmann::json::array({*link}));
        }
    });

    // The update check runs on a worker thread; the page learns the result later.
    platform::SoupUpdater updater({
        .endpoint = config.updateEndpoint,
        .publicKey = config.updatePublicKey,
        .currentVersion = config.version,
        .arch = platform::osInfo().value("arch", ""),
        .executable = platform::SoupUpdater::runningExecutable(),
        .arguments = std::vector<std::string>(commandLine.begin() + (commandLine.empty() ? 0 : 1), commandLine.end()),
        .beforeRestart = [&] { instance.release(); },
        .quit = [&] {
            // Nothing plays while an update installs: no moment for a last save is needed.
            shell.window().close();
            shell.window().closeReady();
        },
    });
    registerUpdaterCommands(commands, updater, [&](const std::string& event, const nlohmann::json& payload) {
        shell.emit(event, payload);
    });

    platform::GtkShell::avoidSoftwareGl();
    if (!gtk_init_check()) return startFailed("no display");

    const std::string token = randomToken();
    platform::ShellOptions options{
        .appId = config.appId,
        .title = config.appName,
        .version = config.version,
        .assets = &uiAssets,
        .offlineRoot = offlineRoot,
        // Without a data folder the web view keeps its storage in memory only.
        .webviewDataDir = dataFolder ? *dataFolder / "webview" : std::filesystem::path(),
        .webviewCacheDir = dataFolder ? *dataFolder / "webview-cache" : std::filesystem::path(),
        .automation = automation,
        .developerExtras = automation || envFlag("VELMORA_DEVTOOLS"),
        .bridgeScript = bridgeScript(pageConfig(config), platform::osInfo(), token) + (benchMarks ? kBenchMarkScript : "") +
                        (automation ? kPageConsoleScript : ""),
        .bridgeToken = token,
        .onCommand = [&](const std::string& name, const nlohmann::json& args,
                         Reply reply) { commands.dispatch(name, args, reply); },
        .openExternal = platform::openWithSystemHandler,
    };
    return shell.run(options);
}
