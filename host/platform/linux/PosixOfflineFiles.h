#pragma once

#include "platform/OfflineFiles.h"

namespace velmora::platform {

class PosixOfflineFiles final : public OfflineFiles {
public:
    Status makeFolder(const std::filesystem::path& folder) override;
    Result<std::unique_ptr<FileSink>> create(const std::filesystem::path& file) override;
    Status replace(const std::filesystem::path& file, std::string_view data) override;
    Result<std::optional<std::string>> read(const std::filesystem::path& file, std::size_t maxBytes) override;
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    Status removeFile(const std::filesystem::path& file) override;
    Status removeTree(const std::filesystem::path& folder) override;
    std::vector<std::pair<std::string, std::uint64_t>> files(const std::filesystem::path& folder) override;
    std::vector<std::string> folders(const std::filesystem::path& folder) override;
    std::optional<std::uint64_t> freeBytes(const std::filesystem::path& path) override;
};

// Opens a file of a download for reading: `relative` is a checked "folder/file"
// path under `root`. No link is followed on the way (not the folder, not the
// file), and only a regular file is opened. The descriptor, or -1.
int openOfflineFile(const std::filesystem::path& root, const std::string& relative);

}  // namespace velmora::platform
