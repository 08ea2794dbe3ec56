/*
 * Finds the Discord client's local IPC socket and exchanges bytes with it. discordIpcFolders
 * builds the search list from environment variables, using each one only when it holds an absolute
 * path. open probes the socket names in those folders and keeps the first connection whose peer
 * runs as the current user, with read and write timeouts set. write and read loop until every byte
 * is moved, so callers deal in whole frames.
 */
#include "platform/linux/UnixDiscordPipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {

std::vector<std::filesystem::path> discordIpcFolders() {
    // Unset, empty or relative values are all treated as absent.
    auto env = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value == '/' ? value : nullptr;
    };
    // The override replaces the whole list, so no other folder is searched.
    if (const char* only = env("VELMORA_DISCORD_IPC_DIR")) return {only};
    std::vector<std::filesystem::path> folders;
    if (const char* runtime = env("XDG_RUNTIME_DIR")) {
        folders.emplace_back(runtime);
        folders.emplace_back(std::filesystem::path(runtime) / "snap.discord");
        folders.emplace_back(std::filesystem::path(runtime) / "app" / "com.discordapp.Discord");
    }
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
        if (const char* temp = env(name)) folders.emplace_back(temp);
    folders.emplace_back("/tmp");
    return folders;
}

UnixDiscordPipe::UnixDiscordPipe(std::vector<std::filesystem::path> folders, std::chrono::milliseconds timeout)
    : folders_(std::move(folders)), timeout_(timeout) {}

UnixDiscordPipe::~UnixDiscordPipe() {
    if (fd_ >= 0) ::close(fd_);
}

bool UnixDiscordPipe::open() {
    for (int n = 0; n < 10; ++n) {
        for (const auto& folder : folders_) {
            const std::string path = (folder / ("discord-ipc-" + std::to_string(n))).string();
            sockaddr_un addr{};
            // A path that would not fit in sun_path with its terminating zero is skipped rather
            // than truncated.
            if (path.size() >= sizeof addr.sun_path) continue;
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Failing to create a socket ends the whole search with false.
            if (fd < 0) return false;
            ucred peer{};
            socklen_t len = sizeof peer;
            // The peer's uid comes from SO_PEERCRED; a socket owned by anyone else is closed and
            // the search goes on. The timeout is split into seconds and microseconds, so the
            // default 2000 ms becomes 2 s and 0 µs, and 1500 ms would be 1 s and 500000 µs.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid()) {
                // Bound every read and write: a silent peer must not hold the window's thread.
                timeval tv{static_cast<time_t>(timeout_.count() / 1000),
                           static_cast<suseconds_t>((timeout_.count() % 1000) * 1000)};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                fd_ = fd;
                return true;
            }
            ::close(fd);
        }
    }
    return false;
}

Status UnixDiscordPipe::write(std::string_view bytes) {
    // Before a successful open, write fails with the bad-descriptor text.
    if (fd_ < 0) return Status::failure(osErrorText(EBADF));
    bool partial = false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            // Half a frame is in the stream: every later frame would be read out of
            // step. End the connection; later writes fail with the pipe error.
            if (partial) ::shutdown(fd_, SHUT_RDWR);
            return Status::failure(osErrorText(code));
        }
        // Any accepted byte, even from a short send, means the frame is now split in the stream.
        partial = true;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return success();
}

Result<std::string> UnixDiscordPipe::read(std::size_t size) {
    if (fd_ < 0) return Result<std::string>::failure(osErrorText(EBADF));
    // A size of zero returns an empty string without touching the socket.
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        // With the receive timeout set in open, a silent peer makes recv fail after at most that
        // timeout per call.
        ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Result<std::string>::failure(osErrorText(errno));
        // Zero bytes means the peer closed the connection before the requested length arrived.
        if (n == 0) return Result<std::string>::failure("failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace velmora::platform
