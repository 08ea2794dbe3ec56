#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora::platform {

// The host's own files: the page's file store and the protection key. Every
// operation may block on a slow disk, so callers keep it off the main thread.
// Implementations hold no state and may be used from several threads at once.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Creates `folder` and every missing folder above it; an existing folder is fine.
    virtual Status createFolders(const std::filesystem::path& folder) = 0;

    // The whole content of the regular file at `path`, or nothing when there is no
    // file. A link at `path` is not followed, and a pipe, device or socket is
    // refused without waiting on it, as is a file larger than `maxBytes`.
    virtual Result<std::optional<std::string>> readFile(const std::filesystem::path& path,
                                                        std::size_t maxBytes) = 0;

    // Replaces the file's whole content in one step, flushed to disk: readers see
    // either the old or the new content, and a failure leaves the old one. The
    // file is readable by the current user only.
    virtual Status replaceFile(const std::filesystem::path& path, std::string_view data) = 0;

    // Removes the file; a missing file is fine.
    virtual Status removeFile(const std::filesystem::path& path) = 0;
};

}  // namespace velmora::platform
