#pragma once

#include "platform/FileSystem.h"

namespace velmora::platform {

// Files through POSIX calls: reads never follow a final link and never block on
// a FIFO or device; replacements go through a temporary file, fsync and rename.
class PosixFileSystem final : public FileSystem {
public:
    Status createFolders(const std::filesystem::path& folder) override;
    Result<std::optional<std::string>> readFile(const std::filesystem::path& path, std::size_t maxBytes) override;
    Status replaceFile(const std::filesystem::path& path, std::string_view data) override;
    Status removeFile(const std::filesystem::path& path) override;
};

}  // namespace velmora::platform
