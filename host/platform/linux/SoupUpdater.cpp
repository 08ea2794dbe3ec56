/*
 * Checks a manifest endpoint for a newer build and replaces the running binary with a signed
 * download, then starts it. check() and downloadAndInstall() hand network work to worker threads
 * through inBackground() and return results through post(), which runs them on the main thread.
 * offers_, nextId_ and installing_ are changed in those posted calls and in downloadAndInstall
 * itself. An update must first be offered by check(), which stores it under a fresh id.
 * downloadAndInstall() takes that id, streams the file into a hidden sibling of the binary while
 * feeding the signature check, runs it with --version, and renames it over the binary only while
 * the name still holds that same file.
 */
#include "platform/linux/SoupUpdater.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/Minisign.h"
#include "platform/System.h"

namespace velmora::platform {

namespace {

// Limits: the manifest may be 1 MiB (1 << 20 bytes) and the package 1 GiB (1 << 30 bytes).
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::uint64_t kMaxPackage = 1ull << 30;
// Package reads go 64 KiB at a time, and the --version child gets 20 seconds.
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kVersionCheckSeconds = 20;

void log(const std::string& text) { std::fprintf(stderr, "velmora: %s\n", text.c_str()); }

std::string errorText(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// A session of this worker thread's own, with an idle timeout.
SoupSession* newSession(const std::string& version) {
    const std::string agent = "velmora/" + version;
    return soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, "user-agent", agent.c_str(), nullptr);
}

// Owns the message and body of one request; the destructor releases whichever are set, so every
// return in open() and in its callers frees them.
struct Opened {
    SoupMessage* message = nullptr;
    GInputStream* body = nullptr;
    ~Opened() {
        if (body) g_object_unref(body);
        if (message) g_object_unref(message);
    }
};

constexpr int kMaxRedirects = 10;

bool isRedirect(guint status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends a GET and follows redirects itself, so that every address on the way is
// checked: https, or plain http to a loopback address only.
Status open(SoupSession* session, const std::string& url, GCancellable* cancellable, Opened& out) {
    std::string current = url;
    // hop counts the responses already handled. A redirect is still followed at hop 9, but a
    // redirect at hop 10 (the 11th response) fails, so at most 10 redirects are followed.
    for (int hop = 0;; ++hop) {
        if (!updateAddressAllowed(current))
            return Status::failure(hop == 0 ? "Адрес обновления не https" : "Сервер обновлений перенаправил не на https");
        // The previous hop's body and message are released before the fields are reused.
        if (out.body) g_object_unref(out.body), out.body = nullptr;
        if (out.message) g_object_unref(out.message), out.message = nullptr;
        out.message = soup_message_new("GET", current.c_str());
        if (!out.message) return Status::failure("Недопустимый адрес обновления");
        // libsoup must not follow Location itself, so that each target passes updateAddressAllowed
        // first.
        soup_message_add_flags(out.message, SOUP_MESSAGE_NO_REDIRECT);
        GError* error = nullptr;
        out.body = soup_session_send(session, out.message, cancellable, &error);
        if (!out.body) {
            auto text = "Сервер обновлений недоступен: " + errorText(error);
            g_clear_error(&error);
            return Status::failure(text);
        }
        const guint status = soup_message_get_status(out.message);
        const char* location =
            soup_message_headers_get_one(soup_message_get_response_headers(out.message), "Location");
        // A status that is not a redirect, or a redirect without Location, ends the walk with
        // success, and the caller judges the status.
        if (!isRedirect(status) || !location) return success();
        if (hop >= kMaxRedirects) return Status::failure("Сервер обновлений перенаправляет без конца");
        // A relative Location is resolved against the address just requested.
        char* next = g_uri_resolve_relative(current.c_str(), location, G_URI_FLAGS_NONE, nullptr);
        if (!next) return Status::failure("Сервер обновлений перенаправил на недопустимый адрес");
        current = next;
        g_free(next);
    }
}

// Reads the next piece; 0 at the end.
Result<std::size_t> readSome(GInputStream* body, char* buffer, std::size_t size, GCancellable* cancellable) {
    GError* error = nullptr;
    // The stream answers 0 at its end and -1 on error.
    gssize n = g_input_stream_read(body, buffer, size, cancellable, &error);
    if (n < 0) {
        auto text = "Загрузка обновления прервалась: " + errorText(error);
        g_clear_error(&error);
        return Result<std::size_t>::failure(text);
    }
    return static_cast<std::size_t>(n);
}

Status writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // Partial writes advance the pointer, and interrupted writes are retried.
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::failure("Не удалось записать обновление: " + osErrorText(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return success();
}

// Runs the file open at `fd` with --version (through the descriptor, not a path
// someone could swap) and answers what it printed (first line), within a time limit.
Result<std::string> askVersion(int fd) {
    using R = Result<std::string>;
    // The child gets the file as descriptor 3 and runs it by that name.
    constexpr int kChildFd = 3;
    // In the child, /proc/self is the child, so this path names its descriptor 3, the mapped copy
    // of fd. The binary is executed from the open file and not from its name.
    const std::string path = "/proc/self/fd/" + std::to_string(kChildFd);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
    const int sourceFds[] = {fd};
    const int targetFds[] = {kChildFd};
    GPid pid = 0;
    int out = -1;
    GError* error = nullptr;
    // DO_NOT_REAP_CHILD leaves the child for the waitpid below; stderr goes to /dev/null and only
    // stdout is piped into out.
    if (!g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr,
                                          GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                          nullptr, -1, -1, -1, sourceFds, targetFds, 1, &pid, nullptr, &out, nullptr,
                                          &error)) {
        auto text = "Новая версия не запускается: " + errorText(error);
        g_clear_error(&error);
        return R::failure(text);
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kVersionCheckSeconds);
    bool timedOut = false;
    for (;;) {
        // The time left is recomputed on each pass, so interruptions and partial reads never
        // extend the 20 seconds.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout loops back and then meets the deadline check.
        if (ready <= 0) continue;
        char buffer[1024];
        ssize_t n = read(out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file, when the child has closed stdout, or a read error ends the reading.
        if (n <= 0) break;
        // Reading continues past the cap so the child never blocks on a full pipe. At most 4095 +
        // 1024 = 5119 bytes are kept.
        if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out);
    // The child is killed only on timeout; otherwise it has closed its output and waitpid collects
    // its exit.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_spawn_close_pid(pid);
    if (timedOut) return R::failure("Новая версия не ответила на --version");
    // Death by a signal or a non-zero exit is a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return R::failure("Новая версия не запускается");
    // Only the first line is kept; without a line break, npos keeps the whole text.
    auto end = text.find_first_of("\r\n");
    return text.substr(0, end);
}

// The name a download is staged under, beside the binary, before it is checked.
std::string stagingPrefix(const std::filesystem::path& exe) { return "." + exe.filename().string() + "-update-"; }

// Downloads left behind by a run that ended midway (only one instance runs at a time).
void removeStaleDownloads(const std::filesystem::path& exe) {
    std::error_code ec;
    const auto prefix = stagingPrefix(exe);
    for (const auto& entry : std::filesystem::directory_iterator(exe.parent_path(), ec)) {
        const auto name = entry.path().filename().string();
        // Only names with exactly six characters after the prefix match, as mkostemp leaves them.
        // For a binary named velmora that is ".velmora-update-" plus six, 22 characters in all.
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6 && entry.is_regular_file(ec))
            std::filesystem::remove(entry.path(), ec);
    }
}

// Whether `path` still names the file open at `fd` (same device and inode,
// not a link).
bool sameFile(int fd, const std::filesystem::path& path) {
    struct stat open {}, named {};
    // lstat means a link at the name never matches, even one that points at the same file.
    if (fstat(fd, &open) != 0 || lstat(path.c_str(), &named) != 0) return false;
    return S_ISREG(named.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Why this installation must not replace itself, or nothing.
std::optional<std::string> installationRefusal(const std::filesystem::path& exe) {
    // An empty path means /proc/self/exe could not be read; the " (deleted)" suffix is how that
    // link reads once the binary has been removed.
    if (exe.empty() || exe.string().ends_with(" (deleted)")) return "the running binary is gone";
    // The rename replaces a name in the folder, so both the binary and its folder must be writable
    // by this user.
    if (access(exe.c_str(), W_OK) != 0 || access(exe.parent_path().c_str(), W_OK | X_OK) != 0)
        return "this installation is not writable by the user: updates come from the package manager";
    struct stat binary {}, folder {};
    if (stat(exe.c_str(), &binary) != 0 || stat(exe.parent_path().c_str(), &folder) != 0)
        return "the running binary cannot be examined";
    // The owners and modes of both, along with the effective uid, go to selfUpdateRefusal, and any
    // reason it gives refuses the update.
    auto why = selfUpdateRefusal({binary.st_uid, binary.st_mode}, {folder.st_uid, folder.st_mode}, geteuid());
    if (why) return "no self-update: " + *why;
    return std::nullopt;
}

// Syncing the folder makes a rename in it durable; errors are ignored.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

SoupUpdater::SoupUpdater(SoupUpdaterOptions options)
    : options_(std::move(options)), cancellable_(g_cancellable_new()) {}

// alive_ is cleared first so that callbacks already queued do nothing when they run. Cancelling
// makes blocked reads in the workers return, so the joins can finish.
SoupUpdater::~SoupUpdater() {
    *alive_ = false;
    g_cancellable_cancel(cancellable_);
    for (auto& worker : workers_) worker.join();
    g_object_unref(cancellable_);
}

std::filesystem::path SoupUpdater::runningExecutable() {
    std::error_code ec;
    // An empty path when the link cannot be read; installationRefusal refuses it.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

void SoupUpdater::post(std::function<void()> call) {
    // The call runs only if the updater still exists and has not begun destruction, which is
    // checked when the main thread reaches it.
    runOnMainThread([alive = std::weak_ptr<bool>(alive_), call = std::move(call)] {
        if (auto a = alive.lock(); a && *a) call();
    });
}

// Each call starts a thread that is joined only in the destructor.
void SoupUpdater::inBackground(std::function<void()> work) { workers_.emplace_back(std::move(work)); }

void SoupUpdater::check(Checked done) {
    // No key or a refused installation gives done a null answer, meaning no update, rather than an
    // error.
    if (options_.publicKey.empty()) {
        log("updates are off: this build has no update public key");
        return done(nlohmann::json(nullptr));
    }
    if (auto why = installationRefusal(options_.executable)) {
        log(*why);
        return done(nlohmann::json(nullptr));
    }
    const std::string url = expandEndpoint(options_.endpoint, options_.target, options_.arch);
    // Target linux and arch x86_64 give the key linux-x86_64, which readManifest uses to pick the
    // entry.
    const std::string key = options_.target + "-" + options_.arch;
    inBackground([this, url, key, done = std::move(done)] {
        // A check while an update installs (the page was loaded afresh) leaves its download alone.
        if (!installing_) removeStaleDownloads(options_.executable);
        SoupSession* session = newSession(options_.currentVersion);
        // The lambda finishes before the session is released, and every return frees its request
        // through Opened.
        auto answer = [&]() -> Result<std::optional<UpdateOffer>> {
            using R = Result<std::optional<UpdateOffer>>;
            Opened request;
            if (auto ok = open(session, url, cancellable_, request); !ok) return R::failure(ok.error());
            const int status = static_cast<int>(soup_message_get_status(request.message));
            std::string body;
            char buffer[8192];
            // A 204 answer has no body, so readManifest gets an empty one.
            while (status != 204) {
                auto n = readSome(request.body, buffer, sizeof buffer, cancellable_);
                if (!n) return R::failure(n.error());
                if (*n == 0) break;
                body.append(buffer, *n);
                if (body.size() > kMaxManifest) return R::failure("the update manifest is too large");
            }
            return readManifest(status, body, key, options_.currentVersion);
        }();
        g_object_unref(session);
        post([this, answer = std::move(answer), done] {
            if (!answer) return done(Result<nlohmann::json>::failure(answer.error()));
            if (!answer->has_value()) return done(nlohmann::json(nullptr));
            // Each offer gets a new id, and earlier offers stay in offers_.
            const auto id = nextId_++;
            offers_[id] = **answer;
            done(updateRecord(**answer, options_.currentVersion, id));
        });
    });
}

void SoupUpdater::downloadAndInstall(std::uint64_t id, Progress progress, Done done) {
    auto offer = offers_.find(id);
    // Only ids handed out by check() are accepted.
    if (offer == offers_.end()) return done(Status::failure("Неизвестное обновление"));
    // installing_ is reset only on failure paths, including a failed restart; after success it
    // stays set.
    if (installing_) return done(Status::failure("Обновление уже устанавливается"));
    // The signature file and the key are checked before anything is downloaded.
    auto prepared = SignatureCheck::prepare(offer->second.signature, options_.publicKey);
    if (!prepared) return done(Status::failure(prepared.error()));
    // It is set before the worker starts, so a second call fails until a failure resets it.
    installing_ = true;

    std::shared_ptr<SignatureCheck> signature = std::move(*prepared);
    inBackground([this, offer = offer->second, signature, progress = std::move(progress), done = std::move(done)] {
        const auto exe = options_.executable;
        // The file is staged in the binary's own folder, so the final rename stays within one
        // filesystem.
        std::string staged = (exe.parent_path() / (stagingPrefix(exe) + "XXXXXX")).string();
        // The staged file is held open from the first byte to the rename.
        int fd = -1;
        // Closes the descriptor, removes the staged name only while it is still ours, and posts
        // the failure, which resets installing_ on the main thread.
        auto fail = [&](const std::string& text) {
            // The name is removed only while it still names our file.
            if (fd >= 0 && !staged.empty() && sameFile(fd, staged)) unlink(staged.c_str());
            if (fd >= 0) close(fd);
            post([this, text, done] {
                installing_ = false;
                done(Status::failure(text));
            });
        };

        // mkostemp creates the file 0600 and fills in staged. On failure the name is cleared so
        // that fail unlinks nothing.
        fd = mkostemp(staged.data(), O_CLOEXEC);
        if (fd < 0) {
            staged.clear();
            return fail("Не удалось создать файл обновления: " + osErrorText(errno));
        }

        // The whole download has a deadline besides the per-read timeout.
        GCancellable* download = g_cancellable_new();
        // Linking makes the destructor's cancel stop this download too; the link is undone after
        // the watchdog has been joined.
        const gulong linked = g_cancellable_connect(
            cancellable_, G_CALLBACK(+[](GCancellable*, gpointer d) { g_cancellable_cancel(G_CANCELLABLE(d)); }),
            download, nullptr);
        std::mutex watchMutex;
        std::condition_variable watchWake;
        bool over = false, timedOut = false;
        // Waits up to downloadDeadline and wakes early once over is set. On timeout it records
        // timedOut and cancels the download, which makes a blocked read fail.
        std::thread watchdog([&] {
            std::unique_lock lock(watchMutex);
            if (!watchWake.wait_for(lock, options_.downloadDeadline, [&] { return over; })) {
                timedOut = true;
                g_cancellable_cancel(download);
            }
        });

        SoupSession* session = newSession(options_.currentVersion);
        auto downloaded = [&]() -> Status {
            Opened request;
            if (auto ok = open(session, offer.url, download, request); !ok) return ok;
            const auto status = soup_message_get_status(request.message);
            if (status < 200 || status > 299)
                return Status::failure("Сервер обновлений ответил статусом " + std::to_string(status));
            auto* headers = soup_message_get_response_headers(request.message);
            std::optional<std::uint64_t> length;
            // A length is known only with Content-Length. Other responses get nullopt and are
            // limited by the running count instead.
            if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
                length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
            // A declared size over the cap is refused before a byte is read.
            if (length && *length > kMaxPackage) return Status::failure("Файл обновления слишком велик");
            post([progress, length] { progress.started(length); });

            std::vector<char> buffer(kChunk);
            std::uint64_t received = 0;
            for (;;) {
                auto n = readSome(request.body, buffer.data(), buffer.size(), download);
                if (!n) return Status::failure(n.error());
                if (*n == 0) break;
                // The running total enforces the cap even for responses without a declared length.
                received += *n;
                if (received > kMaxPackage) return Status::failure("Файл обновления слишком велик");
                if (auto ok = writeAll(fd, buffer.data(), *n); !ok) return ok;
                // The signature is fed exactly the bytes written to the file, in the same order.
                signature->update(std::string_view(buffer.data(), *n));
                post([progress, size = *n] { progress.chunk(size); });
            }
            post([progress] { progress.finished(); });
            return success();
        }();
        g_object_unref(session);
        {
            // over is set under the mutex so that the watchdog's predicate sees it. The watchdog
            // is joined before download is released, because until then it may still cancel it.
            std::lock_guard lock(watchMutex);
            over = true;
        }
        watchWake.notify_all();
        watchdog.join();
        g_cancellable_disconnect(cancellable_, linked);
        g_object_unref(download);
        // The timeout is checked first: its cancel also makes downloaded fail, and this message
        // names the real cause.
        if (timedOut) return fail("Загрузка обновления не уложилась в отведённое время");
        if (!downloaded) return fail(downloaded.error());

        // The signature verdict over all the bytes comes before anything is run; a mismatch
        // removes the staged file.
        if (auto ok = signature->finish(); !ok) return fail(ok.error());
        // The data is synced before the file is run or renamed, and 0755 makes it executable.
        if (fsync(fd) != 0 || fchmod(fd, 0755) != 0) return fail("Не удалось сохранить обновление: " + osErrorText(errno));
        // From here on the file is only read: a descriptor open for writing would
        // keep it from being run.
        const int readOnly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        if (readOnly < 0) return fail("Не удалось открыть обновление: " + osErrorText(errno));
        // The writing descriptor is closed only after the read-only one is open, so fd never stops
        // holding the file.
        close(fd);
        fd = readOnly;

        // A file whose name no longer points at what was downloaded is not run.
        if (!sameFile(fd, staged)) return fail("Файл обновления подменён");
        auto version = askVersion(fd);
        if (!version) return fail(version.error());
        // The reported version must equal the offered one exactly; only its first 64 characters
        // are quoted back.
        if (*version != offer.version)
            return fail("Загруженный файл сообщает версию " + version->substr(0, 64) + " вместо " + offer.version);

        // Checked again because askVersion took time, during which the name could change.
        if (!sameFile(fd, staged)) return fail("Файл обновления подменён");
        // The rename replaces the name in one step; the running process keeps its old image.
        if (rename(staged.c_str(), exe.c_str()) != 0)
            return fail("Не удалось заменить приложение: " + osErrorText(errno));
        syncFolder(exe.parent_path());
        // What now has the binary's name is what was checked, or nothing is started.
        const bool installedOurs = sameFile(fd, exe);
        close(fd);
        fd = -1;
        // fd is already closed and the staged name is gone, so fail is not used.
        if (!installedOurs) {
            post([this, done] {
                installing_ = false;
                done(Status::failure("Файл обновления подменён"));
            });
            return;
        }

        // On the main thread: beforeRestart first, then the new binary is started with the kept
        // arguments, and done and quit follow.
        post([this, done] {
            options_.beforeRestart();
            std::vector<std::string> args{options_.executable.string()};
            const auto kept = restartArguments(options_.arguments);
            args.insert(args.end(), kept.begin(), kept.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            GError* error = nullptr;
            // On failure the new binary stays installed; installing_ is reset so that another
            // attempt is allowed.
            if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
                installing_ = false;
                auto text = "Обновление установлено, но новая версия не запустилась: " + errorText(error);
                g_clear_error(&error);
                return done(Status::failure(text));
            }
            log("updated; the new version has been started");
            done(success());
            // quit comes only after the new process has started and done has been told.
            options_.quit();
        });
    });
}

}  // namespace velmora::platform
