/*
 * Opens WebSocket connections with libsoup's asynchronous handshake and keeps each open one in a
 * map under an id handed out in connect order. connect checks the request and puts the caller's
 * callback in a heap Pending, together with a weak reference to the client's alive flag.
 * onConnected turns a successful handshake into a Connection, whose address becomes the user data
 * of the message, error and closed signals. send and close act only on a socket in the open state.
 * onClosed removes the map entry and leaves the final socket unref to an idle callback.
 */
#include "platform/linux/SoupWebSocketClient.h"

#include "core/WebSocketRules.h"

namespace velmora::platform {

// Owned by connections_. Its address is the signal user data, so it must stay at that address
// until the handlers are disconnected. failed and closing let onClosed decide whether an abnormal
// close still needs an error event.
struct SoupWebSocketClient::Connection {
    SoupWebSocketClient* client;
    std::uint64_t id;
    SoupWebsocketConnection* socket;
    bool failed = false;   // an error was reported
    bool closing = false;  // we sent the close frame
};

// Lives on the heap from connect until onConnected takes it back into a unique_ptr. alive tells
// that callback whether the client was destroyed in the meantime, in which case client would
// dangle.
struct SoupWebSocketClient::Pending {
    SoupWebSocketClient* client;
    std::weak_ptr<bool> alive;
    std::uint64_t id;
    Connected done;
    SoupMessage* message;
};

namespace {

std::string failureText(const GError* error) {
    return std::string("WebSocket error: ") + (error && error->message ? error->message : "unknown failure");
}

}  // namespace

SoupWebSocketClient::SoupWebSocketClient(Events events)
    : events_(std::move(events)), session_(soup_session_new()) {}

// Destroying the alive_ member with this object expires the weak reference held by every handshake
// still in flight, so onConnected then discards its result. Handlers are disconnected before the
// unref so that no signal can reach a freed Connection.
SoupWebSocketClient::~SoupWebSocketClient() {
    *alive_ = false;
    for (auto& [id, connection] : connections_) {
        g_signal_handlers_disconnect_by_data(connection->socket, connection.get());
        g_object_unref(connection->socket);
    }
    g_object_unref(session_);
}

void SoupWebSocketClient::connect(const std::string& url, const std::map<std::string, std::string>& headers,
                                  Connected done) {
    // Both early failures call done before connect returns, and no libsoup object exists yet at
    // this point.
    if (auto ok = checkWebSocketRequest(url, headers); !ok) {
        done(Result<std::uint64_t>::failure(ok.error()));
        return;
    }
    // soup_message_new returns null for a URL it cannot parse.
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (!message) {
        done(Result<std::uint64_t>::failure("Недопустимый адрес WebSocket"));
        return;
    }
    auto* request = soup_message_get_request_headers(message);
    // Replacing rather than appending keeps one value per header name.
    for (const auto& [name, value] : headers) soup_message_headers_replace(request, name.c_str(), value.c_str());

    // The id is taken now, so a failed attempt leaves a gap in the id sequence and no id is ever
    // reused.
    auto* pending = new Pending{this, alive_, nextId_++, std::move(done), message};
    soup_session_websocket_connect_async(session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
                                         onConnected, pending);
}

void SoupWebSocketClient::onConnected(GObject* session, GAsyncResult* result, gpointer data) {
    // Taking ownership here frees the Pending on every return path below.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    SoupWebsocketConnection* socket =
        soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
    // The status is read before the message is released. Below 100 means no HTTP response arrived,
    // so it is left out of the text; a server that refuses the upgrade with 403 yields "WebSocket
    // error: … (HTTP 403)".
    const unsigned status = soup_message_get_status(pending->message);
    g_object_unref(pending->message);
    // The client is gone, so only what libsoup handed over is released, and neither done nor
    // client is touched.
    if (pending->alive.expired()) {
        if (socket) g_object_unref(socket);
        if (error) g_error_free(error);
        return;
    }
    if (!socket) {
        std::string text = failureText(error);
        if (status >= 100) text += " (HTTP " + std::to_string(status) + ")";
        g_error_free(error);
        pending->done(Result<std::uint64_t>::failure(text));
        return;
    }

    auto* client = pending->client;
    // The Connection takes over the reference returned by connect_finish; it is dropped in
    // onClosed or in the destructor.
    auto connection = std::make_unique<Connection>(Connection{client, pending->id, socket});
    g_signal_connect(socket, "message", G_CALLBACK(onMessage), connection.get());
    g_signal_connect(socket, "error", G_CALLBACK(onError), connection.get());
    g_signal_connect(socket, "closed", G_CALLBACK(onClosed), connection.get());
    client->connections_[pending->id] = std::move(connection);
    // The entry is in the map before done runs, so the callback can call send with the id at once.
    pending->done(pending->id);
}

void SoupWebSocketClient::onMessage(SoupWebsocketConnection*, gint, GBytes* data, gpointer c) {
    auto* connection = static_cast<Connection*>(c);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
    // Text and binary frames alike arrive as a string of exactly size bytes, so embedded zero
    // bytes are kept.
    if (connection->client->events_.message)
        connection->client->events_.message(connection->id, std::string(bytes ? bytes : "", size));
}

void SoupWebSocketClient::onError(SoupWebsocketConnection*, GError* error, gpointer c) {
    auto* connection = static_cast<Connection*>(c);
    // Marked so that the closed signal that follows does not report a second error.
    connection->failed = true;
    if (connection->client->events_.error) connection->client->events_.error(connection->id, failureText(error));
}

void SoupWebSocketClient::onClosed(SoupWebsocketConnection* socket, gpointer c) {
    auto* connection = static_cast<Connection*>(c);
    auto* client = connection->client;
    const std::uint64_t id = connection->id;
    const int code = soup_websocket_connection_get_close_code(socket);
    const char* reason = soup_websocket_connection_get_close_data(socket);

    // A connection that ends without a close frame from either side is a failure of
    // the transport, even when libsoup reports no error for it.
    const bool abnormal = code == 0 || code == SOUP_WEBSOCKET_CLOSE_ABNORMAL;
    // Example: the server drops the TCP connection without a frame, so code is 0 and no error was
    // signalled, and error fires before closed. After our own close call, closing suppresses it.
    if (abnormal && !connection->failed && !connection->closing && client->events_.error)
        client->events_.error(id, "WebSocket error: the connection was lost without a close frame");
    if (client->events_.closed) client->events_.closed(id, code, reason ? reason : "");

    // Let libsoup finish its own signal emission before the last reference goes.
    g_signal_handlers_disconnect_by_data(socket, connection);
    // The extracted node destroys the Connection at the end of this function; socket and id were
    // copied out before this, so they stay usable.
    auto node = client->connections_.extract(id);
    // The reference the Connection owned is released from an idle callback, after libsoup's own
    // emission of closed has returned.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer s) -> gboolean {
            g_object_unref(s);
            return G_SOURCE_REMOVE;
        },
        socket, nullptr);
}

// Returns null both for an unknown id and for a socket that is not open, such as one that is
// closing.
SoupWebsocketConnection* SoupWebSocketClient::open(std::uint64_t id) const {
    auto it = connections_.find(id);
    if (it == connections_.end()) return nullptr;
    auto* socket = it->second->socket;
    return soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN ? socket : nullptr;
}

Status SoupWebSocketClient::send(std::uint64_t id, const std::string& text) {
    auto* socket = open(id);
    if (!socket) return Status::failure("Соединение WebSocket не открыто");
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    // The string goes out as one text frame. Success here means only that it was handed to
    // libsoup.
    soup_websocket_connection_send_message(socket, SOUP_WEBSOCKET_DATA_TEXT, bytes);
    g_bytes_unref(bytes);
    return success();
}

Status SoupWebSocketClient::close(std::uint64_t id, int code, const std::string& reason) {
    // Code and reason are checked before the connection state, so an invalid frame fails even for
    // an unknown id.
    if (auto ok = checkCloseFrame(code, reason); !ok) return ok;
    auto* socket = open(id);
    if (!socket) return Status::failure("Соединение WebSocket не открыто");
    // Set before the call so that a closed signal arriving during it already counts as our own
    // close.
    connections_[id]->closing = true;
    soup_websocket_connection_close(socket, static_cast<gushort>(code), reason.c_str());
    return success();
}

}  // namespace velmora::platform
