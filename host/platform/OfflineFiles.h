#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace velmora::platform {

// A file being written, readable by the current user only.
class FileSink {
public:
    virtual ~FileSink() = default;
    virtual Status write(std::string_view data) = 0;
    // Flushes and closes; the content is complete only when this succeeds.
    virtual Status finish() = 0;
};

// The downloads' folder on disk. Every call may block on a slow disk, so callers
// keep it off the main thread. Folders are made for the current user only
// (0700), files too (0600); no call follows a symbolic link at the name given.
class OfflineFiles {
public:
    virtual ~OfflineFiles() = default;

    virtual Status makeFolder(const std::filesystem::path& folder) = 0;  // with missing parents
    virtual Result<std::unique_ptr<FileSink>> create(const std::filesystem::path& file) = 0;  // truncates
    virtual Status replace(const std::filesystem::path& file, std::string_view data) = 0;     // in one step
    virtual Result<std::optional<std::string>> read(const std::filesystem::path& file, std::size_t maxBytes) = 0;
    virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual Status removeFile(const std::filesystem::path& file) = 0;  // a missing file is fine
    virtual Status removeTree(const std::filesystem::path& folder) = 0;  // links inside are removed, not followed
    // Sizes of the regular files directly in the folder, by name (empty when there is no folder).
    virtual std::vector<std::pair<std::string, std::uint64_t>> files(const std::filesystem::path& folder) = 0;
    virtual std::vector<std::string> folders(const std::filesystem::path& folder) = 0;
    // Bytes free for the current user on the disk that holds `path` (or its nearest existing parent).
    virtual std::optional<std::uint64_t> freeBytes(const std::filesystem::path& path) = 0;
};

}  // namespace velmora::platform
