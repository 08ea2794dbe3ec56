/*
 * Implements OfflineFiles for a store of downloads. Folders are made one level at a time with mode
 * 0700, files are created 0600 without following a final link, and whole-file reads and
 * replacements go through a temporary PosixFileSystem. Listings skip links. PosixSink is the
 * writer that create() hands out: write() appends and finish() takes the descriptor out of the
 * sink, syncs it and closes it, while destroying an unfinished sink only closes it.
 * openOfflineFile reopens one stored file by descending from the root with openat.
 */
#include "platform/linux/PosixOfflineFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/PosixFileSystem.h"

namespace velmora::platform {

namespace {

class PosixSink final : public FileSink {
public:
    explicit PosixSink(int fd) : fd_(fd) {}
    ~PosixSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Status write(std::string_view data) override {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            // A full disk gets its own message; any other error gets the system's text.
            if (n < 0) return Status::failure(errno == ENOSPC ? "Недостаточно места на диске" : osErrorText(errno));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return success();
    }
    Status finish() override {
        int fd = std::exchange(fd_, -1);
        // A descriptor that cannot be synced reports EINVAL, which is not treated as a failure;
        // only the close then decides.
        if (::fsync(fd) != 0 && errno != EINVAL) {
            // errno is saved first because close may change it, and the descriptor is closed even
            // though fsync failed.
            int err = errno;
            ::close(fd);
            return Status::failure(osErrorText(err));
        }
        if (::close(fd) != 0) return Status::failure(osErrorText(errno));
        return success();
    }

private:
    int fd_;
};

}  // namespace

Status PosixOfflineFiles::makeFolder(const std::filesystem::path& folder) {
    std::filesystem::path at;
    // "/x/y" is walked as "/", "/x", "/x/y", each made if missing.
    for (const auto& piece : folder) {
        at /= piece;
        // EEXIST is accepted, so existing ancestors pass. A file standing at a middle piece makes
        // the next mkdir fail with ENOTDIR.
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Status::failure(osErrorText(errno));
    }
    struct stat st {};
    // lstat makes a link at the final name count as not a folder, even when it points at one.
    if (::lstat(folder.c_str(), &st) != 0) return Status::failure(osErrorText(errno));
    if (!S_ISDIR(st.st_mode)) return Status::failure(osErrorText(ENOTDIR));
    return success();
}

Result<std::unique_ptr<FileSink>> PosixOfflineFiles::create(const std::filesystem::path& file) {
    // O_TRUNC empties an existing file; O_NOFOLLOW makes the open fail when the final name is a
    // link.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Result<std::unique_ptr<FileSink>>::failure(osErrorText(errno));
    // The descriptor's ownership passes to the sink.
    return std::unique_ptr<FileSink>(std::make_unique<PosixSink>(fd));
}

Status PosixOfflineFiles::replace(const std::filesystem::path& file, std::string_view data) {
    PosixFileSystem plain;  // writes a temporary file (0600), flushes it and renames it over the name
    return plain.replaceFile(file, data);
}

Result<std::optional<std::string>> PosixOfflineFiles::read(const std::filesystem::path& file, std::size_t maxBytes) {
    PosixFileSystem plain;
    return plain.readFile(file, maxBytes);
}

Status PosixOfflineFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Status::failure(osErrorText(errno));
    return success();
}

Status PosixOfflineFiles::removeFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Status::failure(osErrorText(errno));
    return success();
}

Status PosixOfflineFiles::removeTree(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // removes links themselves, never what they point at
    if (ec) return Status::failure(osErrorText(ec.value()));
    return success();
}

std::vector<std::pair<std::string, std::uint64_t>> PosixOfflineFiles::files(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is missing or cannot be read gives an empty list, the same as an empty folder.
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        struct stat st {};
        // Only regular files are listed; links and folders are skipped, and "." and ".." drop out
        // as folders.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.emplace_back(entry->d_name, static_cast<std::uint64_t>(st.st_size));
    }
    ::closedir(dir);
    return out;
}

std::vector<std::string> PosixOfflineFiles::folders(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        struct stat st {};
        // Links to folders are not listed, because fstatat does not follow them.
        if (name != "." && name != ".." && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

std::optional<std::uint64_t> PosixOfflineFiles::freeBytes(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (;;) {
        struct statvfs st {};
        // Space available to unprivileged users: 1000 free blocks of 4096 bytes give 4096000.
        if (::statvfs(at.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        // For a path that does not exist yet, the walk moves up to the nearest existing ancestor:
        // /data/new/sub is tried, then /data/new, then /data. The walk gives up once no relative
        // part is left.
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
}

int openOfflineFile(const std::filesystem::path& root, const std::string& relative) {
    auto slash = relative.find('/');
    // A name without a folder part is refused.
    if (slash == std::string::npos) return -1;
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    // The root is opened following links, but the folder below it is not.
    int folderFd = ::openat(rootFd, relative.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    ::close(rootFd);
    if (folderFd < 0) return -1;
    // O_NONBLOCK keeps a FIFO from waiting for a writer.
    int fd = ::openat(folderFd, relative.substr(slash + 1).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    ::close(folderFd);
    if (fd < 0) return -1;
    struct stat st {};
    // Only a regular file is handed back, and the caller then owns the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velmora::platform
