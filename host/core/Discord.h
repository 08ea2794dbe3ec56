#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "platform/DiscordPipe.h"

namespace velmora {

// Discord IPC frame: opcode and payload length (32-bit little endian), then the JSON payload.
enum class DiscordOp : std::uint32_t { Handshake = 0, Frame = 1 };
std::string discordFrame(DiscordOp op, std::string_view payload);

std::string handshakePayload(std::string_view appId);
struct Activity {
    std::string details;
    std::string state;
    std::string largeImage;
    std::string largeText;
};
std::string setActivityPayload(long pid, const Activity& activity, std::string_view nonce);

// A random UUID of version 4 in its usual text form.
std::string uuidV4();

// The connection to the local Discord client, made once at start-up and never
// renewed. All access is serialised by a lock.
class DiscordRpc {
public:
    // processId: this process's id, which each activity names.
    DiscordRpc(std::string appId, std::string largeText, long processId);

    // Opens the pipe, sends the handshake and reads one answer frame. On any
    // failure the holder stays empty.
    void connect(std::unique_ptr<platform::DiscordPipe> pipe);
    bool connected() const;

    Status updateActivity(const std::string& details, const std::string& state, const std::string& largeImage);

private:
    mutable std::mutex mutex_;
    std::string appId_;
    std::string largeText_;
    long processId_;
    std::unique_ptr<platform::DiscordPipe> pipe_;
};

}  // namespace velmora
