/*
 * Linux answers for the platform queries: where user data and the single-instance socket live,
 * what the OS and the process are, running work on the GLib main loop, and opening links with the
 * desktop's default handler. Paths come from environment variables only when those are absolute,
 * with a fallback for each. The OS version comes from /etc/os-release or, failing that, from the
 * kernel release.
 */
#include <gio/gio.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/System.h"

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> homeFolder() {
    // HOME counts only when it is absolute; otherwise the passwd entry of the real uid is used,
    // and if neither gives an absolute folder there is no answer.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::string osVersion() {
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        // 11 is the length of "VERSION_ID=". For example, VERSION_ID="12" gives 12, while an
        // unquoted value is kept as it is.
        std::string value = line.substr(11);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    // A missing file or one without a VERSION_ID line falls back to the kernel release, or to an
    // empty string if uname fails.
    utsname u{};
    return uname(&u) == 0 ? u.release : "";
}

}  // namespace

std::optional<std::filesystem::path> userDataHome() {
    // Relative values are invalid by the XDG rules and ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::filesystem::path(data);
    // The XDG default when XDG_DATA_HOME is unset or relative.
    if (auto home = homeFolder()) return *home / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path singleInstancePath(const std::string& appId) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::filesystem::path(runtime) / (appId + ".sock");
    // The uid keeps users of one machine apart: appId velmora and uid 1000 give
    // /tmp/velmora-1000.sock.
    return "/tmp/" + appId + "-" + std::to_string(getuid()) + ".sock";
}

nlohmann::json osInfo() {
    utsname u{};
    // The machine name from uname, or empty if uname fails.
    std::string arch = uname(&u) == 0 ? u.machine : "";
    return {
        {"arch", arch},
        {"exeExtension", ""},
        {"family", "unix"},
        {"type", "linux"},
        {"platform", "linux"},
        {"version", osVersion()},
        {"eol", "\n"},
    };
}

long processId() { return static_cast<long>(getpid()); }

// fn is moved to the heap; the idle callback runs it once on the default main context and returns
// G_SOURCE_REMOVE, after which the destroy callback deletes the copy.
void runOnMainThread(std::function<void()> fn) {
    // Idle sources of one priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void openWithSystemHandler(const std::string& url) {
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            // On failure GLib sets error, which is freed once its domain and code are printed.
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                // The address may carry private data: report the failure only.
                std::fprintf(stderr, "velmora: no system handler opened a link (%s %d)\n",
                             g_quark_to_string(error->domain), error->code);
                g_error_free(error);
            }
        },
        nullptr);
}

}  // namespace velmora::platform
