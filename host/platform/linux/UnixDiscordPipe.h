#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/DiscordPipe.h"

namespace velmora::platform {

// Where the Discord client puts its sockets: VELMORA_DISCORD_IPC_DIR alone when set,
// else $XDG_RUNTIME_DIR, its snap and flatpak sub-folders, then the temp folders.
std::vector<std::filesystem::path> discordIpcFolders();

// discord-ipc-0..9 as Unix stream sockets; each number is tried in every folder
// before the next number. Sockets of other users are skipped.
class UnixDiscordPipe final : public DiscordPipe {
public:
    explicit UnixDiscordPipe(std::vector<std::filesystem::path> folders,
                             std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~UnixDiscordPipe() override;
    UnixDiscordPipe(const UnixDiscordPipe&) = delete;
    UnixDiscordPipe& operator=(const UnixDiscordPipe&) = delete;

    bool open() override;
    Status write(std::string_view bytes) override;
    Result<std::string> read(std::size_t size) override;

private:
    std::vector<std::filesystem::path> folders_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
};

}  // namespace velmora::platform
