#include "core/FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/Utf8.h"

namespace velmora {

namespace {

constexpr const char* kNotFound = "Файл не найден";
constexpr const char* kNoDataFolder = "Не удалось получить путь к AppData";
constexpr const char* kBadName = "Недопустимое имя файла";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

FileStore::FileStore(std::optional<std::filesystem::path> dataFolder) : dataFolder_(std::move(dataFolder)) {}

bool FileStore::isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::filesystem::path> FileStore::resolve(std::string_view filename) const {
    if (!isPlainFileName(filename)) return Result<std::filesystem::path>::failure(kBadName);
    if (!dataFolder_) return Result<std::filesystem::path>::failure(kNoDataFolder);
    auto cache = *dataFolder_ / "cache";
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    if (ec) return Result<std::filesystem::path>::failure("Не удалось создать папку cache: " + osErrorText(ec.value()));
    return cache / std::filesystem::path(std::string(filename));
}

Result<std::string> FileStore::read(std::string_view filename) const {
    auto path = resolve(filename);
    if (!path) return Result<std::string>::failure(path.error());

    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Result<std::string>::failure(kNotFound);

    Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Result<std::string>::failure(osErrorText(errno));

    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Result<std::string>::failure(osErrorText(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (!isValidUtf8(text)) return Result<std::string>::failure(kNotUtf8);
    return text;
}

Status FileStore::write(std::string_view filename, std::string_view data) const {
    auto path = resolve(filename);
    if (!path) return Status::failure(path.error());

    // Write a temporary file beside the target, flush it, then rename it over the
    // target: readers see either the old or the new content, never a torn file.
    std::string temp = (path->parent_path() / ".write-XXXXXX").string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return Status::failure(osErrorText(errno));

    auto fail = [&](int code) {
        ::close(fd.release());
        ::unlink(temp.c_str());
        return Status::failure(osErrorText(code));
    };

    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return Status::failure(osErrorText(code));
    }
    if (::rename(temp.c_str(), path->c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return Status::failure(osErrorText(code));
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    Fd dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return success();
}

}  // namespace velmora
