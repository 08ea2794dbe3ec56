/*
 * Implements the FileSystem calls with raw POSIX descriptors. Fd closes its descriptor when it
 * leaves scope unless release() hands it back, so every early return of readFile and replaceFile
 * closes what was opened. readFile answers nullopt for an absent file and an error for anything
 * that is not a regular file within maxBytes. replaceFile writes a sibling temporary file and
 * renames it over the target. The create and remove calls accept folders that already exist and
 * files that are already gone.
 */
#include "platform/linux/PosixFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::platform {

namespace {

constexpr const char* kNotRegular = "Это не обычный файл";

// Owns one descriptor; copying is deleted so that two owners never close the same number.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // After release() the destructor does nothing, and closing is the caller's job.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

Status PosixFileSystem::createFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    // Folders that already exist are not an error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return Status::failure(osErrorText(ec.value()));
    return success();
}

Result<std::optional<std::string>> PosixFileSystem::readFile(const std::filesystem::path& path,
                                                             std::size_t maxBytes) {
    using R = Result<std::optional<std::string>>;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: a link
    // planted at the name does not lead elsewhere.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // A missing file, or a missing folder on the way, means "no file" (nullopt), so callers
        // can tell absence from failure.
        if (errno == ENOENT || errno == ENOTDIR) return R(std::nullopt);
        return R::failure(osErrorText(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return R::failure(osErrorText(errno));
    if (S_ISDIR(st.st_mode)) return R::failure(osErrorText(EISDIR));
    if (!S_ISREG(st.st_mode)) return R::failure(kNotRegular);
    // The size is checked before any read: with maxBytes at 1 MiB, a 2 MiB file fails with EFBIG
    // without a byte being read.
    if (static_cast<std::size_t>(st.st_size) > maxBytes) return R::failure(osErrorText(EFBIG));

    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            return R::failure(osErrorText(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) return R::failure(osErrorText(EFBIG));  // it grew while being read
    }
    return R(std::move(text));
}

Status PosixFileSystem::replaceFile(const std::filesystem::path& path, std::string_view data) {
    // A temporary file beside the target (created 0600), flushed, then renamed over
    // the target: readers see either the old or the new content, never a torn file.
    std::string temp = (path.parent_path() / ".write-XXXXXX").string();
    // mkostemp overwrites the XXXXXX in temp, so temp then holds the real name that unlink and
    // rename use.
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return Status::failure(osErrorText(errno));

    // Closes the descriptor before unlinking the temporary, so no stray file is left behind. It is
    // used only after mkostemp succeeded.
    auto fail = [&](int code) {
        if (fd.get() >= 0) ::close(fd.release());
        ::unlink(temp.c_str());
        return Status::failure(osErrorText(code));
    };

    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // Partial writes advance p, and the loop continues until every byte is written.
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    // A failing close is treated like a failing write, and the target is left untouched.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    // Make the rename itself durable; a failure here loses nothing already written.
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return success();
}

Status PosixFileSystem::removeFile(const std::filesystem::path& path) {
    // Removing a file that is already gone counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::failure(osErrorText(errno));
    return success();
}

}  // namespace velmora::platform
