/*
 * Connections are named by numeric ids. libsoup signals reach static callbacks that receive a
 * Connection or Pending pointer as user data. alive_ lets a handshake that finishes after the
 * client is destroyed be ignored.
 */
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <memory>

#include "platform/WebSocketClient.h"

namespace velmora::platform {

// WebSocket connections over libsoup 3, on the main loop's thread.
class SoupWebSocketClient final : public WebSocketClient {
public:
    explicit SoupWebSocketClient(Events events);
    ~SoupWebSocketClient() override;
    SoupWebSocketClient(const SoupWebSocketClient&) = delete;
    SoupWebSocketClient& operator=(const SoupWebSocketClient&) = delete;

    void connect(const std::string& url, const std::map<std::string, std::string>& headers,
                 Connected done) override;
    Status send(std::uint64_t id, const std::string& text) override;
    Status close(std::uint64_t id, int code, const std::string& reason) override;

private:
    struct Connection;
    struct Pending;
    static void onConnected(GObject* session, GAsyncResult* result, gpointer pending);
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* data, gpointer connection);
    static void onError(SoupWebsocketConnection*, GError* error, gpointer connection);
    static void onClosed(SoupWebsocketConnection*, gpointer connection);
    SoupWebsocketConnection* open(std::uint64_t id) const;

    Events events_;
    SoupSession* session_;
    // Starts at 1 and grows by one on each connect that reaches the handshake.
    std::uint64_t nextId_ = 1;
    // Holds only connections that completed the handshake and have not yet been closed; onClosed
    // removes them.
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    // Pending handshakes hold weak references to this; its destruction with the client is what
    // they test.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::platform
