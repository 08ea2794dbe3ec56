/*
 * Tests the libsoup-based WebSocket client against a WebSocket server in the same process on
 * 127.0.0.1. The test turns the default GLib main context by hand until a condition holds. The
 * Server struct records the handshake headers, the frames it receives and how the connection
 * closed, and it echoes every text frame. The fixture's client callbacks append message, error and
 * closed events to one list. The tests then read that list in order to check what the client
 * reported and in which sequence.
 */
#include "platform/linux/SoupWebSocketClient.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <vector>

using velmora::Result;
using velmora::platform::SoupWebSocketClient;

namespace {

template <class F>
bool pumpUntil(F done) {
    // Runs pending GLib events without blocking for up to five seconds, pausing half a millisecond
    // between rounds. It returns whether the condition finally holds.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE), g_usleep(500);
    return done();
}

// A WebSocket server on 127.0.0.1 that echoes text frames as "echo:<text>".
struct Server {
    // Created during member initialisation, before the constructor body adds the handler and
    // starts listening.
    SoupServer* server = soup_server_new(nullptr, nullptr);
    int port = 0;
    std::string authorization, custom;
    SoupWebsocketConnection* peer = nullptr;
    std::vector<std::string> received;
    int closeCode = -1;
    std::string closeReason;

    // On each /ws handshake the handler saves the two request headers and keeps a reference to the
    // connection, so tests can send or close from the server side.
    Server() {
        soup_server_add_websocket_handler(
            server, "/ws", nullptr, nullptr,
            +[](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
                auto* self = static_cast<Server*>(data);
                auto* headers = soup_server_message_get_request_headers(msg);
                const char* auth = soup_message_headers_get_one(headers, "Authorization");
                const char* custom = soup_message_headers_get_one(headers, "X-Velmora-Client");
                self->authorization = auth ? auth : "";
                self->custom = custom ? custom : "";
                self->peer = SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn));
                g_signal_connect(conn, "message",
                                 G_CALLBACK(+[](SoupWebsocketConnection* c, gint, GBytes* bytes, gpointer d) {
                                     gsize n = 0;
                                     auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
                                     std::string text(p, n);
                                     // The frame is recorded before the echo is sent, so received
                                     // is filled by the time the client sees the reply.
                                     static_cast<Server*>(d)->received.push_back(text);
                                     soup_websocket_connection_send_text(c, ("echo:" + text).c_str());
                                 }),
                                 self);
                g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
                                     auto* s = static_cast<Server*>(d);
                                     // The close code and reason are stored when the connection
                                     // reports it has closed, whether the client or the server
                                     // closed it.
                                     s->closeCode = soup_websocket_connection_get_close_code(c);
                                     const char* r = soup_websocket_connection_get_close_data(c);
                                     s->closeReason = r ? r : "";
                                 }),
                                 self);
            },
            this, nullptr);
        GError* error = nullptr;
        EXPECT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        GSList* uris = soup_server_get_uris(server);
        // The chosen port is read back from the first listening URI.
        port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~Server() {
        // Releases the reference taken in the handshake handler.
        if (peer) g_object_unref(peer);
        soup_server_disconnect(server);
        g_object_unref(server);
    }
    std::string url(const char* path) const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
};

struct WebSocketTest : ::testing::Test {
    struct Event {
        std::string kind;
        std::uint64_t id;
        std::string text;
        int code = 0;
    };
    // Declared before the client, so the event list is built first and destroyed last, outliving
    // the callbacks that append to it.
    std::vector<Event> events;
    Server server;
    SoupWebSocketClient client{{
        .message = [this](std::uint64_t id, const std::string& t) { events.push_back({"message", id, t}); },
        .error = [this](std::uint64_t id, const std::string& t) { events.push_back({"error", id, t}); },
        .closed = [this](std::uint64_t id, int code,
                         const std::string& reason) { events.push_back({"closed", id, reason, code}); },
    }};

    // Gives nullopt if the client does not answer within the pumping deadline; otherwise it gives
    // the id or the error.
    std::optional<Result<std::uint64_t>> connect(const std::string& url,
                                                 const std::map<std::string, std::string>& headers) {
        std::optional<Result<std::uint64_t>> answer;
        client.connect(url, headers, [&](Result<std::uint64_t> r) { answer = std::move(r); });
        pumpUntil([&] { return answer.has_value(); });
        return answer;
    }
    bool has(const std::string& kind) const {
        for (const auto& e : events)
            if (e.kind == kind) return true;
        return false;
    }
};

}  // namespace

TEST_F(WebSocketTest, HeadersTextBothWaysAndClientClose) {
    auto id = connect(server.url("/ws"), {{"Authorization", "Bearer abc.def"}, {"X-Velmora-Client", "desktop"}});
    ASSERT_TRUE(id && *id) << (id ? id->error() : "no answer");
    EXPECT_EQ(server.authorization, "Bearer abc.def");
    EXPECT_EQ(server.custom, "desktop");

    ASSERT_TRUE(client.send(**id, R"({"key":"send_watch_data","value":{"anime_title":"Ван Пис"}})"));
    ASSERT_TRUE(pumpUntil([&] { return has("message"); }));
    EXPECT_EQ(server.received.at(0), R"({"key":"send_watch_data","value":{"anime_title":"Ван Пис"}})");
    // The echo is the first event and carries the id that connect returned.
    EXPECT_EQ(events.at(0).id, **id);
    EXPECT_EQ(events.at(0).text, R"(echo:{"key":"send_watch_data","value":{"anime_title":"Ван Пис"}})");

    // A frame sent from the server side arrives as the second message event.
    soup_websocket_connection_send_text(server.peer, "from server");
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events.at(1).text, "from server");

    ASSERT_TRUE(client.close(**id, 1000, "Disconnected by client"));
    ASSERT_TRUE(pumpUntil([&] { return has("closed"); }));
    EXPECT_EQ(server.closeCode, 1000);
    EXPECT_EQ(server.closeReason, "Disconnected by client");
    EXPECT_FALSE(has("error"));
    EXPECT_EQ(events.back().code, 1000);
    // Once closed, the id no longer accepts sends.
    EXPECT_FALSE(client.send(**id, "after close"));
}

TEST_F(WebSocketTest, ServerCloseCarriesCodeAndReason) {
    auto id = connect(server.url("/ws"), {});
    ASSERT_TRUE(id && *id);
    // The code 4001 and the reason "bye" must reach the client's closed callback unchanged.
    soup_websocket_connection_close(server.peer, 4001, "bye");
    ASSERT_TRUE(pumpUntil([&] { return has("closed"); }));
    EXPECT_FALSE(has("error"));
    EXPECT_EQ(events.back().code, 4001);
    EXPECT_EQ(events.back().text, "bye");
}

TEST_F(WebSocketTest, DroppedConnectionIsReportedAsAnError) {
    auto id = connect(server.url("/ws"), {});
    ASSERT_TRUE(id && *id);
    // Closing the raw stream without a close frame must produce an error event first and then a
    // closed event.
    g_io_stream_close(soup_websocket_connection_get_io_stream(server.peer), nullptr, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return has("closed"); }));
    ASSERT_TRUE(has("error"));
    EXPECT_NE(events.front().text.find("error"), std::string::npos);
    EXPECT_EQ(events.back().kind, "closed");
}

TEST_F(WebSocketTest, RefusedHandshakeFailsTheConnect) {
    // A 404 handshake must fail the connect with the HTTP status named. The error text must not
    // show the token or the path.
    auto refused = connect(server.url("/not-here"), {{"Authorization", "Bearer secret-token"}});
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_NE(refused->error().find("error"), std::string::npos);
    EXPECT_NE(refused->error().find("HTTP 404"), std::string::npos);
    EXPECT_EQ(refused->error().find("secret-token"), std::string::npos);
    EXPECT_EQ(refused->error().find("not-here"), std::string::npos);

    // Port 1 on loopback is expected to refuse, so the connect fails before any handshake; the
    // token in the query must not leak into the error.
    auto unreachable = connect("ws://127.0.0.1:1/ws?access=secret-token", {});
    ASSERT_TRUE(unreachable);
    ASSERT_FALSE(*unreachable);
    EXPECT_NE(unreachable->error().find("error"), std::string::npos);
    EXPECT_EQ(unreachable->error().find("secret-token"), std::string::npos);
    // Failed connects report only through their result, never through the event callbacks.
    EXPECT_TRUE(events.empty());
}
