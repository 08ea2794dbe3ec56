#include "platform/linux/UnixSingleInstance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/Result.h"

namespace velmora::platform {

namespace {

constexpr size_t kMaxHandover = 1 << 20;

std::runtime_error failure(const std::string& what, int code) {
    return std::runtime_error(what + ": " + osErrorText(code));
}

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// An exclusive lock on "<marker>.lock", held while a launch decides whether it is
// the first (connect, clear a stale marker, bind, listen) and while the first
// removes its marker. Without it, launches started together each find no
// listener and each open a window.
class MarkerLock {
public:
    explicit MarkerLock(const std::string& markerPath) {
        const std::string path = markerPath + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw failure("opening " + path, errno);
        struct stat st {};
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
            close(fd_);
            throw std::runtime_error("cannot use the single-instance lock " + path);
        }
        // Deciding takes microseconds; a holder that does not let go within a few
        // seconds is stuck, and waiting for it forever would hang this launch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if ((code != EWOULDBLOCK && code != EINTR) || std::chrono::steady_clock::now() > deadline) {
                close(fd_);
                throw failure("locking " + path, code);
            }
            usleep(2000);
        }
    }
    ~MarkerLock() { close(fd_); }  // closing releases the lock
    MarkerLock(const MarkerLock&) = delete;
    MarkerLock& operator=(const MarkerLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

UnixSingleInstance::UnixSingleInstance(std::filesystem::path socketPath) : path_(std::move(socketPath)) {}

UnixSingleInstance::~UnixSingleInstance() { release(); }

void UnixSingleInstance::release() {
    if (source_) g_source_remove(source_);
    source_ = 0;
    if (listenFd_ < 0) return;
    // Remove the marker only if it is still ours, under the lock so that a launch
    // replacing it meanwhile cannot lose its own.
    try {
        MarkerLock lock(path_.string());
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) unlink(path_.c_str());
    } catch (const std::exception&) {
        // Leave the marker: the next launch finds nobody listening and replaces it.
    }
    close(listenFd_);
    listenFd_ = -1;
}

SingleInstance::Role UnixSingleInstance::acquire(const Handover& mine) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = path_.string();
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("single-instance socket path is too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    MarkerLock lock(path);

    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw failure("socket", errno);

        if (connect(fd, sa, sizeof addr) == 0) {
            if (!peerIsSameUser(fd)) {
                close(fd);
                throw std::runtime_error("the single-instance socket " + path + " belongs to another user");
            }
            const std::string message = encodeHandover(mine);
            const char* p = message.data();
            size_t left = message.size();
            while (left > 0) {
                ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    int code = errno;
                    close(fd);
                    throw failure("handing over to the running instance", code);
                }
                p += n;
                left -= static_cast<size_t>(n);
            }
            close(fd);
            return Role::Secondary;
        }

        int code = errno;
        if (code == ECONNREFUSED) {
            // A socket file nobody listens on: left by an instance that died.
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0) {
                if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
                    close(fd);
                    throw std::runtime_error("cannot use the single-instance socket " + path);
                }
                unlink(path.c_str());
            }
        } else if (code != ENOENT) {
            close(fd);
            throw failure("connecting to " + path, code);
        }

        if (bind(fd, sa, sizeof addr) != 0) {
            code = errno;
            close(fd);
            if (code == EADDRINUSE) continue;  // another launch won the race; talk to it
            throw failure("binding " + path, code);
        }
        chmod(path.c_str(), 0600);
        if (::listen(fd, 16) != 0) {
            code = errno;
            close(fd);
            unlink(path.c_str());
            throw failure("listening on " + path, code);
        }
        struct stat st {};
        lstat(path.c_str(), &st);
        inode_ = st.st_ino;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        listenFd_ = fd;
        return Role::Primary;
    }
    throw std::runtime_error("cannot take the single-instance socket " + path);
}

void UnixSingleInstance::listen(std::function<void(Handover)> onHandover) {
    onHandover_ = std::move(onHandover);
    if (listenFd_ >= 0 && !source_)
        source_ = g_unix_fd_add(listenFd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&onReadable), this);
}

int UnixSingleInstance::onReadable(int, unsigned, void* self) {
    static_cast<UnixSingleInstance*>(self)->acceptOne();
    return G_SOURCE_CONTINUE;
}

void UnixSingleInstance::acceptOne() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!peerIsSameUser(fd)) {
        close(fd);
        return;
    }
    // The peer writes its hand-over at once and closes; do not let a stuck peer
    // hold the main thread for long.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(buffer, static_cast<size_t>(n));
        if (message.size() > kMaxHandover) break;
    }
    close(fd);
    auto handover = decodeHandover(message);
    if (!handover) {
        std::fprintf(stderr, "velmora: ignored a malformed hand-over from a later launch\n");
        return;
    }
    if (onHandover_) onHandover_(std::move(*handover));
}

}  // namespace velmora::platform
