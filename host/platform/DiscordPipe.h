#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora::platform {

// The local Discord client's IPC channel (discord-ipc-0..9).
class DiscordPipe {
public:
    virtual ~DiscordPipe() = default;
    // Opens the first channel that accepts a connection; false if none does.
    virtual bool open() = 0;
    // Writes all bytes (bounded by a timeout). A write that fails part-way ends the
    // connection, so no half frame is followed by others; later writes then fail.
    virtual Status write(std::string_view bytes) = 0;
    // Reads exactly `size` bytes (bounded by a timeout).
    virtual Result<std::string> read(std::size_t size) = 0;
};

}  // namespace velmora::platform
