#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/Result.h"

namespace velmora::platform {

// WebSocket connections opened for the page, known by a number.
class WebSocketClient {
public:
    struct Events {
        std::function<void(std::uint64_t id, const std::string& text)> message;
        // A transport failure; its text always contains "error".
        std::function<void(std::uint64_t id, const std::string& text)> error;
        // The connection has ended (after a close handshake or a failure).
        std::function<void(std::uint64_t id, int code, const std::string& reason)> closed;
    };
    using Connected = std::function<void(Result<std::uint64_t>)>;

    virtual ~WebSocketClient() = default;
    // Answers once the handshake has succeeded (with the connection's id) or failed.
    virtual void connect(const std::string& url, const std::map<std::string, std::string>& headers,
                         Connected done) = 0;
    virtual Status send(std::uint64_t id, const std::string& text) = 0;
    virtual Status close(std::uint64_t id, int code, const std::string& reason) = 0;
};

}  // namespace velmora::platform
