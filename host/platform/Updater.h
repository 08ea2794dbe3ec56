#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>

#include "core/Result.h"

namespace velmora::platform {

// The application's self-update: ask the update server, then download, verify
// and install what it offers. Answers arrive on the main loop's thread; the
// network and disk work never holds it up.
class Updater {
public:
    struct Progress {
        // The download has begun; the total length when the server sent one.
        std::function<void(std::optional<std::uint64_t> contentLength)> started;
        std::function<void(std::size_t chunkLength)> chunk;
        // Every byte has arrived (the signature is checked after this).
        std::function<void()> finished;
    };
    // The update record for the page, or null when there is no update.
    using Checked = std::function<void(Result<nlohmann::json>)>;
    using Done = std::function<void(Status)>;

    virtual ~Updater() = default;
    virtual void check(Checked done) = 0;
    // Installs the update `id` (the record's "rid") and starts the new version;
    // on success this process then ends. Nothing is installed when any step fails.
    virtual void downloadAndInstall(std::uint64_t id, Progress progress, Done done) = 0;
};

}  // namespace velmora::platform
