#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/SingleInstance.h"

namespace velmora::platform {

// The marker is a Unix stream socket. A later launch connects and writes its
// hand-over; only peers of the same user are accepted, either way. A socket file
// left behind by a crashed instance (nobody listening) is replaced.
class UnixSingleInstance final : public SingleInstance {
public:
    explicit UnixSingleInstance(std::filesystem::path socketPath);
    ~UnixSingleInstance() override;
    UnixSingleInstance(const UnixSingleInstance&) = delete;
    UnixSingleInstance& operator=(const UnixSingleInstance&) = delete;

    Role acquire(const Handover& mine) override;
    void listen(std::function<void(Handover)> onHandover) override;
    void release() override;

private:
    static int onReadable(int fd, unsigned condition, void* self);
    void acceptOne();

    std::filesystem::path path_;
    int listenFd_ = -1;
    ino_t inode_ = 0;
    unsigned source_ = 0;
    std::function<void(Handover)> onHandover_;
};

}  // namespace velmora::platform
