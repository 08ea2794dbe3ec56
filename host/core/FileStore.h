#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "platform/FileSystem.h"

namespace velmora {

// The JSON file store of the UI: plain files in <data folder>/cache. The content is
// opaque text; the store neither parses nor checks it beyond UTF-8 on reading.
// Every call touches the disk: the host runs them off the main thread.
class FileStore {
public:
    // Larger files are refused on reading: the store holds lists of records.
    static constexpr std::size_t kMaxFileSize = 32u << 20;

    // dataFolder: the per-user data folder of the application, if the system has one.
    FileStore(platform::FileSystem& files, std::optional<std::filesystem::path> dataFolder);

    Result<std::string> read(std::string_view filename) const;
    // Replaces the whole file; an interrupted or failed write leaves the old content.
    Status write(std::string_view filename, std::string_view data) const;

    // A plain file name: not empty, not "." or "..", no folder separator, no NUL.
    static bool isPlainFileName(std::string_view filename);

private:
    Result<std::filesystem::path> resolve(std::string_view filename) const;

    platform::FileSystem& files_;
    std::optional<std::filesystem::path> dataFolder_;
};

}  // namespace velmora
