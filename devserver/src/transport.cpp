// Transport of the stand-in service: listening, request bodies and their
// limits, CORS, answering and the request log, and the event channel's
// WebSocket. Which part answers a path is decided in routing.cpp.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include <sys/socket.h>

#include <cstdio>

#include "request_util.hpp"
#include "sample.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Runs the HTTP server on libsoup and carries each request through it. onEarly refuses chunked or
// oversized bodies before they are read. handle builds a Request, applies CORS, routes it, and
// hands the handler a one-shot Done. finish writes the answer and logs it. An answer can come
// after handle returns: handle pauses the message, Done unpauses it, and a shared Pending records
// answered, paused and client gone. The event channel checks the bearer token at handshake,
// registers the connection, and passes text frames to onWatchMessage.
constexpr goffset kMaxJsonBody = 64 * 1024;
constexpr goffset kMaxUploadBody = 8 * 1024 * 1024;
// The request log keeps the latest 500 entries, dropping the oldest first.
constexpr size_t kRequestLogSize = 500;

}  // namespace

Response Response::json(const nlohmann::json& j, int status) {
  Response r;
  r.status = status;
  // Texts can carry pieces of what a client sent; broken UTF-8 in them is
  // replaced rather than thrown about while an answer is being made.
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}
Response Response::raw(std::string jsonText, int status) {
  Response r;
  r.status = status;
  r.body = std::move(jsonText);
  return r;
}
Response Response::error(int status, const std::string& message) {
  // The body repeats the status, for example {"error":"no such user","status":404}.
  return json({{"error", message}, {"status", status}}, status);
}
Response Response::html(std::string page, int status) {
  Response r;
  r.status = status;
  r.body = std::move(page);
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  // Without a configured media folder, media is read from dataDir/media.
  if (opts_.mediaDir.empty()) opts_.mediaDir = opts_.dataDir + "/media";
  // The route table is built once, when the server is constructed.
  routes_ = apiRoutes();
}

Server::~Server() {
  // The timer is removed so its callback cannot run on a destroyed Server.
  if (liveTimer_) g_source_remove(liveTimer_);
  // This drops the references taken in onWebsocket for connections still open.
  for (auto* c : sockets_) g_object_unref(c);
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

void Server::start() {
  // libsodium must be initialised before crypto_pwhash_str is used.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  if (g_mkdir_with_parents(opts_.dataDir.c_str(), 0700) != 0 ||
      g_mkdir_with_parents((opts_.dataDir + "/uploads").c_str(), 0700) != 0)
    throw std::runtime_error("cannot create data folder " + opts_.dataDir);

  // One hash of the shared sample password serves every sample account; a
  // second one stands in for unknown users so that their failure takes as long.
  char out[crypto_pwhash_STRBYTES];
  // The interactive limits keep each hash quick enough for a development server. The result string
  // carries its own salt and parameters.
  if (crypto_pwhash_str(out, opts_.demoPassword.data(), opts_.demoPassword.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing failed");
  demoHash_ = out;
  // The dummy hash is made from a random token, so no password entered can match it.
  std::string dummy = randomToken();
  if (crypto_pwhash_str(out, dummy.data(), dummy.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing failed");
  dummyHash_ = out;

  // The database is opened after hashing, because seeding stores demoHash_.
  db_ = std::make_unique<Db>(opts_.dataDir + "/velmora.db");
  db_->setSecondaryTeam(secondaryTeamTitle(opts_.secondarySource));
  if (db_->migrateAndSeed(demoHash_)) logLine("new database seeded with the sample content");

  server_ = soup_server_new("server-header", "velmora-devserver", nullptr);
  // A null path makes the early handler run for every request, before its body is read.
  soup_server_add_early_handler(server_, nullptr, &Server::onEarly, this, nullptr);
  // This is the catch-all handler. The more specific paths registered next are picked over it,
  // because libsoup chooses the longest matching prefix.
  soup_server_add_handler(server_, nullptr, &Server::onRequest, this, nullptr);
  soup_server_add_handler(server_, "/api/events/ws/connect", &Server::onEventsHandshake, this, nullptr);
  soup_server_add_handler(server_, "/pcapp", &Server::onUpdates, this, nullptr);
  if (!opts_.updatePackage.empty()) updateOffer_.offer = "newer";
  soup_server_add_websocket_handler(server_, "/api/events/ws/connect", nullptr, nullptr, &Server::onWebsocket, this,
                                    nullptr);

  GError* err = nullptr;
  // Own listening sockets, for a longer accept queue than the default: fifty
  // clients connecting at once must not have their connections dropped.
  auto listenOn = [&](GSocketFamily family, const char* address, int port) -> int {
    GSocket* sock = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
    if (!sock) return -1;
    // SO_REUSEADDR lets a restart bind again while old connections linger.
    g_socket_set_option(sock, SOL_SOCKET, SO_REUSEADDR, 1, nullptr);
    GInetAddress* ia = g_inet_address_new_from_string(address);
    GSocketAddress* sa = g_inet_socket_address_new(ia, static_cast<guint16>(port));
    g_object_unref(ia);
    int bound = -1;
    // The backlog has to be set before g_socket_listen for it to apply.
    g_socket_set_listen_backlog(sock, 1024);
    if (g_socket_bind(sock, sa, TRUE, &err) && g_socket_listen(sock, &err) &&
        soup_server_listen_socket(server_, sock, static_cast<SoupServerListenOptions>(0), &err)) {
      GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
      // The local address is read back, so a requested port of 0 yields the port the system chose.
      bound = local ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : -1;
      if (local) g_object_unref(local);
    }
    g_object_unref(sa);
    g_object_unref(sock);
    return bound;
  };
  port_ = listenOn(G_SOCKET_FAMILY_IPV4, "127.0.0.1", opts_.port);
  if (port_ <= 0) {
    std::string m = err ? err->message : "unknown error";
    g_clear_error(&err);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(opts_.port) + ": " + m);
  }
  // "localhost" may resolve to ::1 first; answer there too when the machine has it.
  if (listenOn(G_SOCKET_FAMILY_IPV6, "::1", port_) < 0) g_clear_error(&err);

  if (!g_file_test((opts_.mediaDir + "/hls").c_str(), G_FILE_TEST_IS_DIR))
    logLine("no sample media in " + opts_.mediaDir + " (make it with --make-media " + opts_.mediaDir + ")");

  // Every 5 seconds, live presence rows are refreshed. The source stays until the destructor
  // removes it.
  liveTimer_ = g_timeout_add_seconds(
      5,
      [](gpointer self) -> gboolean {
        static_cast<Server*>(self)->refreshLivePresence();
        return G_SOURCE_CONTINUE;
      },
      this);
}

// ---------------------------------------------------------------------------
// Requests

bool Server::originAllowed(const std::string& origin) const {
  // Origins are compared as exact strings, so a trailing slash or a different port is a different
  // origin.
  for (const auto& o : opts_.appOrigins)
    if (o == origin) return true;
  return false;
}

void Server::applyCors(SoupServerMessage* msg) {
  std::string origin = header(msg, "Origin");
  auto* h = soup_server_message_get_response_headers(msg);
  // Vary: Origin is always sent, so caches keep answers for different origins apart.
  soup_message_headers_append(h, "Vary", "Origin");
  // A disallowed origin gets no allow header, and the browser withholds the answer from the page.
  if (!origin.empty() && originAllowed(origin)) {
    soup_message_headers_replace(h, "Access-Control-Allow-Origin", origin.c_str());
  }
}

// Before the body is read: refuse bodies that are too large or of unknown length.
void Server::onEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer p) {
  auto* self = static_cast<Server*>(p);
  auto* h = soup_server_message_get_request_headers(msg);
  std::string method = soup_server_message_get_method(msg);
  // Every method: a GET with a body would be read into memory just the same.
  goffset limit = startsWith(path ? path : "", "/api/media/a/upload/") ? kMaxUploadBody : kMaxJsonBody;
  Response r;
  bool refuse = false;
  // A chunked body has no length to check in advance, so it is refused with 411.
  if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CHUNKED) {
    r = Response::error(411, "a request body needs a Content-Length");
    refuse = true;
  } else if (soup_message_headers_get_content_length(h) > limit) {
    r = Response::error(413, "request body too large");
    refuse = true;
  }
  if (refuse) {
    self->applyCors(msg);
    // The body has not been read, so the connection is closed rather than reused for another
    // request.
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Connection", "close");
    // Setting a status in the early handler makes libsoup answer without running the normal
    // handlers.
    self->finish(msg, r, method, path ? path : "", "", nowSecondsFloat());
  }
}

void Server::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer p) {
  static_cast<Server*>(p)->handle(msg, query);
}

namespace {
// Shared by the Done closure and the disconnected signal: done marks the first answer, paused
// tells Done to unpause, and gone means the client left.
struct Pending {
  bool done = false;
  bool paused = false;
  bool gone = false;
};
}  // namespace

// While offline, every path except the test controls is logged with status 0 and dropped without
// an answer.
bool Server::cutWhileOffline(SoupServerMessage* msg, const std::string& path) {
  if (!offline_ || startsWith(path, "/__test/")) return false;
  if (requestLog_.size() >= kRequestLogSize) requestLog_.erase(requestLog_.begin());
  requestLog_.push_back({soup_server_message_get_method(msg), path, "", 0, nowSecondsFloat()});
  // No answer at all: the client sees its connection fail, as on a dead link.
  GIOStream* io = soup_server_message_steal_connection(msg);
  if (io) {
    g_io_stream_close(io, nullptr, nullptr);
    g_object_unref(io);
  }
  return true;
}

void Server::handle(SoupServerMessage* msg, GHashTable* query) {
  const double started = nowSecondsFloat();
  Request rq;
  rq.msg = msg;
  rq.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  rq.path = g_uri_get_path(uri);
  // The offline check comes before the query and body are copied.
  if (cutWhileOffline(msg, rq.path)) return;
  const char* q = g_uri_get_query(uri);
  rq.rawQuery = q ? q : "";
  if (query) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, query);
    while (g_hash_table_iter_next(&it, &k, &v)) rq.query[static_cast<char*>(k)] = v ? static_cast<char*>(v) : "";
  }
  if (SoupMessageBody* b = soup_server_message_get_request_body(msg)) {
    GBytes* bytes = soup_message_body_flatten(b);
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    if (data && len) rq.body.assign(data, len);
    g_bytes_unref(bytes);
  }

  applyCors(msg);

  auto state = std::make_shared<Pending>();
  // This reference keeps the message valid until Done runs, possibly after handle has returned.
  // Done releases it.
  g_object_ref(msg);
  // The heap shared_ptr belongs to the signal connection and is deleted by its destroy notify.
  auto* holder = new std::shared_ptr<Pending>(state);
  g_signal_connect_data(
      msg, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { (*static_cast<std::shared_ptr<Pending>*>(d))->gone = true; }),
      holder, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(d); }, GConnectFlags(0));

  // Auth pages never log their query (it can carry sign-in codes).
  std::string logQuery = startsWith(rq.path, "/auth/") ? "" : rq.rawQuery;
  // Only the first call answers; later calls return at once. If the client is gone, nothing is
  // sent, but the reference is still dropped.
  Done done = [this, msg, state, method = rq.method, path = rq.path, logQuery, started](Response r) {
    if (state->done) return;
    state->done = true;
    if (!state->gone) {
      finish(msg, r, method, path, logQuery, started);
      // The message is unpaused only when handle paused it, that is when the answer came after
      // handle returned.
      if (state->paused) soup_server_message_unpause(msg);
    }
    g_object_unref(msg);
  };

  // Turns exceptions into answers: HttpError keeps its status, JSON errors give 400, and anything
  // else is logged and gives 500.
  auto guarded = [&](auto&& fn) {
    try {
      fn();
    } catch (const HttpError& e) {
      done(Response::error(e.status, e.what()));
    } catch (const json::exception& e) {
      done(Response::error(400, std::string("bad JSON: ") + e.what()));
    } catch (const std::exception& e) {
      logLine(std::string("internal error on ") + rq.method + " " + rq.path + ": " + e.what());
      done(Response::error(500, "internal error"));
    }
  };

  guarded([&] {
    // A preflight from an allowed origin gets 204 with the allowed methods and headers, which the
    // browser may cache for 600 seconds.
    if (rq.method == "OPTIONS") {
      std::string origin = header(msg, "Origin");
      Response r;
      r.status = 204;
      if (!originAllowed(origin)) {
        done(Response::error(403, "origin not allowed"));
        return;
      }
      r.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                   {"Access-Control-Max-Age", "600"}};
      done(r);
      return;
    }
    // route may call done before it returns or keep done for later.
    route(rq, done);
  });

  // With no answer yet, the message is paused so libsoup waits for Done, for example behind a
  // delay rule.
  if (!state->done) {
    state->paused = true;
    soup_server_message_pause(msg);
  }
}

void Server::finish(SoupServerMessage* msg, const Response& r, const std::string& method, const std::string& path,
                    const std::string& rawQuery, double started) {
  auto* h = soup_server_message_get_response_headers(msg);
  // replace lets a handler's headers override ones of the same name set earlier, such as the CORS
  // header.
  for (const auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
  // 204 and 304 answers carry no body.
  if (r.status != 204 && r.status != 304)
    soup_server_message_set_response(msg, r.contentType.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
  double ms = (nowSecondsFloat() - started) * 1000.0;
  // Verbose mode logs every request; otherwise only statuses of 400 and above are logged.
  if (opts_.verbose || r.status >= 400) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " -> %d (%.1f ms)", r.status, ms);
    logLine(method + " " + path + (rawQuery.empty() ? "" : "?" + rawQuery) + buf);
  }
  // Test-control calls are left out, so reading the log does not add to it.
  if (opts_.testControls && !startsWith(path, "/__test/")) {
    if (requestLog_.size() >= kRequestLogSize) requestLog_.erase(requestLog_.begin());
    requestLog_.push_back({method, path, rawQuery, r.status, started});
  }
}

// ---------------------------------------------------------------------------
// Event channel

void Server::onEventsHandshake(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
  auto* self = static_cast<Server*>(p);
  // Setting a status in reject stops the WebSocket upgrade.
  auto reject = [&](int status, const std::string& m) {
    Response r = Response::error(status, m);
    self->finish(msg, r, soup_server_message_get_method(msg), "/api/events/ws/connect", "", nowSecondsFloat());
  };
  try {
    // Offline mode cuts the handshake like any other request.
    if (self->cutWhileOffline(msg, "/api/events/ws/connect")) return;
    if (self->refuseEvents_) return reject(self->refuseStatus_, "event channel refused (test control)");
    auto user = self->bearerUser(msg);
    if (!user) return reject(401, "a valid bearer token is needed");
    // The user id travels on the message, freed with g_free, for onWebsocket to read.
    g_object_set_data_full(G_OBJECT(msg), "velmora-user", g_strdup(user->c_str()), g_free);
    // No status set: the WebSocket handler takes over the handshake.
  } catch (const std::exception& e) {
    logLine(std::string("event channel handshake failed: ") + e.what());
    reject(500, "internal error");
  }
}

void Server::onWebsocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                         gpointer p) {
  auto* self = static_cast<Server*>(p);
  const char* user = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "velmora-user"));
  // A connection whose handshake did not record a user is closed with a policy-violation code.
  if (!user) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "unauthorized");
    return;
  }
  // This reference is held while the connection is in sockets_. It is released by the closed
  // handler or the destructor.
  g_object_ref(conn);
  self->sockets_.insert(conn);
  self->socketUser_[conn] = user;
  // Incoming frames are limited to 64 KiB, and keepalive pings go out every 30 seconds.
  soup_websocket_connection_set_max_incoming_payload_size(conn, 64 * 1024);
  soup_websocket_connection_set_keepalive_interval(conn, 30);
  if (self->opts_.verbose) logLine(std::string("event channel opened for user ") + user);

  g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* message, gpointer d) {
                     auto* s = static_cast<Server*>(d);
                     auto it = s->socketUser_.find(c);
                     // Frames from a connection no longer in socketUser_ are ignored.
                     if (it == s->socketUser_.end()) return;
                     if (type != SOUP_WEBSOCKET_DATA_TEXT) {
                       logLine("event channel: binary frame ignored");
                       return;
                     }
                     gsize len = 0;
                     const char* data = static_cast<const char*>(g_bytes_get_data(message, &len));
                     // The copy uses len, because the frame bytes are not null-terminated.
                     s->onWatchMessage(it->second, std::string(data ? data : "", len));
                   }),
                   self);
  g_signal_connect(conn, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* e, gpointer) {
                     logLine(std::string("event channel error: ") + (e ? e->message : "?"));
                   }),
                   nullptr);
  g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
                     auto* s = static_cast<Server*>(d);
                     s->socketUser_.erase(c);
                     // The reference is dropped only when erase removed the entry, so the one
                     // taken in onWebsocket is released once.
                     if (s->sockets_.erase(c)) g_object_unref(c);
                   }),
                   self);
}

}  // namespace velmora
