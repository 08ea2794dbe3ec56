/*
 * Maps UI file names to files in the cache subfolder of the per-user data folder, and reads or
 * replaces them through the platform file system. Both read and write go through resolve. resolve
 * refuses anything but a plain name, fails when there is no data folder, and creates the cache
 * folder on every call.
 */
#include "core/FileStore.h"

#include "core/Utf8.h"

namespace velmora {

namespace {

constexpr const char* kNotFound = "Файл не найден";
constexpr const char* kNoDataFolder = "Не удалось получить путь к AppData";
constexpr const char* kBadName = "Недопустимое имя файла";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

FileStore::FileStore(platform::FileSystem& files, std::optional<std::filesystem::path> dataFolder)
    : files_(files), dataFolder_(std::move(dataFolder)) {}

bool FileStore::isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // at the NUL.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::filesystem::path> FileStore::resolve(std::string_view filename) const {
    if (!isPlainFileName(filename)) return Result<std::filesystem::path>::failure(kBadName);
    if (!dataFolder_) return Result<std::filesystem::path>::failure(kNoDataFolder);
    auto cache = *dataFolder_ / "cache";
    if (auto made = files_.createFolders(cache); !made)
        return Result<std::filesystem::path>::failure("Не удалось создать папку cache: " + made.error());
    // For example, "list.json" becomes <data folder>/cache/list.json.
    return cache / std::filesystem::path(std::string(filename));
}

Result<std::string> FileStore::read(std::string_view filename) const {
    auto path = resolve(filename);
    if (!path) return Result<std::string>::failure(path.error());
    auto content = files_.readFile(*path, kMaxFileSize);
    if (!content) return Result<std::string>::failure(content.error());
    // The outer result carries a read error. The inner optional is empty when the file does not
    // exist, and that becomes the not-found text.
    if (!*content) return Result<std::string>::failure(kNotFound);
    if (!isValidUtf8(**content)) return Result<std::string>::failure(kNotUtf8);
    return std::move(**content);
}

Status FileStore::write(std::string_view filename, std::string_view data) const {
    auto path = resolve(filename);
    if (!path) return Status::failure(path.error());
    return files_.replaceFile(*path, data);
}

}  // namespace velmora
