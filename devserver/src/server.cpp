// Core of the stand-in service: listening, dispatch, CORS, limits, media, the
// image proxy, the web pages, the event channel and the test controls.
#include "server.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "http_error.hpp"
#include "sample.hpp"
#include "util.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Applies to every path except the upload prefix, which gets 8 MiB instead.
constexpr goffset kMaxJsonBody = 64 * 1024;
constexpr goffset kMaxUploadBody = 8 * 1024 * 1024;
// requestLog_ keeps at most this many entries; finish drops the oldest first.
constexpr size_t kRequestLogSize = 500;

void logLine(const std::string& s) {
  std::cerr << "[devserver] " << s << std::endl;
}

std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

}  // namespace

Response Response::json(const nlohmann::json& j, int status) {
  Response r;
  r.status = status;
  // Texts can carry pieces of what a client sent; broken UTF-8 in them is
  // replaced rather than thrown about while an answer is being made.
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}
// The body goes out exactly as given, e.g. a kept catalogue answer; contentType stays at its
// default.
Response Response::raw(std::string jsonText, int status) {
  Response r;
  r.status = status;
  r.body = std::move(jsonText);
  return r;
}
// The status is sent both as the HTTP status and inside the body, e.g. {"error":"not
// found","status":404}.
Response Response::error(int status, const std::string& message) {
  return json({{"error", message}, {"status", status}}, status);
}
// Pages are marked not to be stored by caches and to send no referrer from links followed out of
// them.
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
  // With no media folder given, it lies inside the data folder.
  if (opts_.mediaDir.empty()) opts_.mediaDir = opts_.dataDir + "/media";
}

Server::~Server() {
  // The timer callback holds a raw this, so it is removed before the object goes away.
  if (liveTimer_) g_source_remove(liveTimer_);
  // Drops the references onWebsocket took for the connections still open.
  for (auto* c : sockets_) g_object_unref(c);
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

// Must run once before the main loop serves anything. The order matters: libsodium before hashing,
// the data folder before the database file inside it, the secondary team name before seeding reads
// it, and the handlers before the sockets start accepting.
void Server::start() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  if (g_mkdir_with_parents(opts_.dataDir.c_str(), 0700) != 0 ||
      g_mkdir_with_parents((opts_.dataDir + "/uploads").c_str(), 0700) != 0)
    throw std::runtime_error("cannot create data folder " + opts_.dataDir);

  // One hash of the shared sample password serves every sample account; a
  // second one stands in for unknown users so that their failure takes as long.
  char out[crypto_pwhash_STRBYTES];
  // crypto_pwhash_str writes a NUL-terminated string into out, which the assignment below copies,
  // so out can be reused for the second hash.
  if (crypto_pwhash_str(out, opts_.demoPassword.data(), opts_.demoPassword.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing failed");
  demoHash_ = out;
  std::string dummy = randomToken();
  if (crypto_pwhash_str(out, dummy.data(), dummy.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing failed");
  dummyHash_ = out;

  db_ = std::make_unique<Db>(opts_.dataDir + "/velmora.db");
  // Must come before migrateAndSeed, whose seeding reads the secondary team's name.
  db_->setSecondaryTeam(secondaryTeamTitle(opts_.secondarySource));
  if (db_->migrateAndSeed(demoHash_)) logLine("new database seeded with the sample content");

  server_ = soup_server_new("server-header", "velmora-devserver", nullptr);
  // A null path makes the early handler run for every request, after the headers arrive and before
  // any body is read.
  soup_server_add_early_handler(server_, nullptr, &Server::onEarly, this, nullptr);
  // libsoup hands a request to the handler with the longest matching path, so the event and update
  // paths go to their own handlers and everything else comes here.
  soup_server_add_handler(server_, nullptr, &Server::onRequest, this, nullptr);
  soup_server_add_handler(server_, "/api/events/ws/connect", &Server::onEventsHandshake, this, nullptr);
  soup_server_add_handler(server_, "/pcapp", &Server::onUpdates, this, nullptr);
  // With an update package the offer starts as "newer"; the clear test control restores the same
  // rule.
  if (!opts_.updatePackage.empty()) updateOffer_.offer = "newer";
  // Shares its path with onEventsHandshake, which runs first and can refuse by setting a status;
  // otherwise this handler completes the upgrade.
  soup_server_add_websocket_handler(server_, "/api/events/ws/connect", nullptr, nullptr, &Server::onWebsocket, this,
                                    nullptr);

  // Shared by both listenOn calls, so it holds the first failure's message.
  GError* err = nullptr;
  // Own listening sockets, for a longer accept queue than the default: fifty
  // clients connecting at once must not have their connections dropped.
  auto listenOn = [&](GSocketFamily family, const char* address, int port) -> int {
    GSocket* sock = g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &err);
    if (!sock) return -1;
    // SO_REUSEADDR lets a restart bind a port that still has connections in TIME_WAIT.
    g_socket_set_option(sock, SOL_SOCKET, SO_REUSEADDR, 1, nullptr);
    GInetAddress* ia = g_inet_address_new_from_string(address);
    GSocketAddress* sa = g_inet_socket_address_new(ia, static_cast<guint16>(port));
    g_object_unref(ia);
    int bound = -1;
    // The backlog has to be set before g_socket_listen for it to count.
    g_socket_set_listen_backlog(sock, 1024);
    // The steps stop at the first failure, leaving that step's error in err.
    if (g_socket_bind(sock, sa, TRUE, &err) && g_socket_listen(sock, &err) &&
        soup_server_listen_socket(server_, sock, static_cast<SoupServerListenOptions>(0), &err)) {
      GSocketAddress* local = g_socket_get_local_address(sock, nullptr);
      // The port is read back from the socket, so opts_.port 0 yields the port the system chose;
      // the IPv6 socket then uses that same port.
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

  // Only a warning: the service still starts, and media requests answer 404.
  if (!g_file_test((opts_.mediaDir + "/hls").c_str(), G_FILE_TEST_IS_DIR))
    logLine("no sample media in " + opts_.mediaDir + " (make it with --make-media " + opts_.mediaDir + ")");

  // Every five seconds, rows marked live are made current; G_SOURCE_CONTINUE keeps the timer, and
  // its id is kept for the destructor.
  liveTimer_ = g_timeout_add_seconds(
      5,
      [](gpointer self) -> gboolean {
        static_cast<Server*>(self)->refreshLivePresence();
        return G_SOURCE_CONTINUE;
      },
      this);
}

// ---------------------------------------------------------------------------
// Dispatch

bool Server::originAllowed(const std::string& origin) const {
  for (const auto& o : opts_.appOrigins)
    if (o == origin) return true;
  return false;
}

void Server::applyCors(SoupServerMessage* msg) {
  std::string origin = header(msg, "Origin");
  auto* h = soup_server_message_get_response_headers(msg);
  // Vary is sent on every answer, since whether an Allow-Origin header appears depends on the
  // caller's Origin.
  soup_message_headers_append(h, "Vary", "Origin");
  if (!origin.empty() && originAllowed(origin)) {
    // The caller's own origin is echoed, and replace keeps a single value.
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
  // A chunked body's length is unknown until it has been read, so it is refused at once with 411.
  if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CHUNKED) {
    r = Response::error(411, "a request body needs a Content-Length");
    refuse = true;
  } else if (soup_message_headers_get_content_length(h) > limit) {
    r = Response::error(413, "request body too large");
    refuse = true;
  }
  if (refuse) {
    self->applyCors(msg);
    // Closing the connection keeps the unread body from being taken as the next request.
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Connection", "close");
    // Setting the status here answers at once, before any body is read, and onRequest is not
    // reached for this message.
    self->finish(msg, r, method, path ? path : "", "", nowSecondsFloat());
  }
}

void Server::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer p) {
  static_cast<Server*>(p)->handle(msg, query);
}

namespace {
// Shared between the Done callback and the disconnected signal: done stops a second answer, paused
// says whether an unpause is due, gone says the client has left.
struct Pending {
  bool done = false;
  bool paused = false;
  bool gone = false;
};
}  // namespace

// Copies what handlers need from the message, applies CORS and dispatches by path prefix. A
// handler answers through Done at once or later; when the dispatch returns without an answer, the
// message is paused until Done runs.
void Server::handle(SoupServerMessage* msg, GHashTable* query) {
  const double started = nowSecondsFloat();
  Request rq;
  rq.msg = msg;
  rq.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  rq.path = g_uri_get_path(uri);
  const char* q = g_uri_get_query(uri);
  rq.rawQuery = q ? q : "";
  if (query) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, query);
    while (g_hash_table_iter_next(&it, &k, &v)) rq.query[static_cast<char*>(k)] = v ? static_cast<char*>(v) : "";
  }
  if (SoupMessageBody* b = soup_server_message_get_request_body(msg)) {
    // Flattening joins the body into one buffer, whose bytes are copied into rq.body before it is
    // released.
    GBytes* bytes = soup_message_body_flatten(b);
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    if (data && len) rq.body.assign(data, len);
    g_bytes_unref(bytes);
  }

  // Runs before dispatch so every answer, errors included, carries the CORS headers; headers a
  // handler sets are applied later with replace.
  applyCors(msg);

  auto state = std::make_shared<Pending>();
  // Keeps msg alive for an answer given later; the matching unref is in Done, which runs its body
  // once.
  g_object_ref(msg);
  // A heap copy of the shared state owned by the signal connection; the destroy callback deletes
  // it when the connection goes away with msg.
  auto* holder = new std::shared_ptr<Pending>(state);
  g_signal_connect_data(
      msg, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { (*static_cast<std::shared_ptr<Pending>*>(d))->gone = true; }),
      holder, [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(d); }, GConnectFlags(0));

  // Auth pages never log their query (it can carry sign-in codes).
  std::string logQuery = startsWith(rq.path, "/auth/") ? "" : rq.rawQuery;
  // method, path and logQuery are captured by value because rq goes away when handle returns.
  Done done = [this, msg, state, method = rq.method, path = rq.path, logQuery, started](Response r) {
    // A second call is ignored, e.g. when a handler answers and then throws so that guarded
    // answers again; the first answer wins.
    if (state->done) return;
    state->done = true;
    // For a client that has left nothing is written, but the reference is still dropped.
    if (!state->gone) {
      finish(msg, r, method, path, logQuery, started);
      // Only a message paused after dispatch is unpaused; an answer given during dispatch never
      // paused it.
      if (state->paused) soup_server_message_unpause(msg);
    }
    g_object_unref(msg);
  };

  // Turns exceptions into answers: HttpError keeps its status, a JSON error becomes 400, any other
  // std::exception is logged and becomes 500. Only what fn throws before returning is caught, so a
  // handler that answers later must call done itself.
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
    // A preflight is answered for any path before routing.
    if (rq.method == "OPTIONS") {
      std::string origin = header(msg, "Origin");
      Response r;
      r.status = 204;
      // An unlisted origin, or none, gets 403 instead of the permissions.
      if (!originAllowed(origin)) {
        done(Response::error(403, "origin not allowed"));
        return;
      }
      // Max-Age 600 lets a browser reuse the preflight answer for ten minutes.
      r.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                   {"Access-Control-Max-Age", "600"}};
      done(r);
      return;
    }
    const std::string& p = rq.path;
    if (startsWith(p, "/api/")) {
      auto parts = splitPath(std::string_view(p).substr(5));
      // "/api/" is cut off first (substr(5)); each remaining segment is then decoded, and one that
      // fails decoding makes the whole request a 400.
      if (!parts.empty() && parts.back().empty()) parts.pop_back();  // "reports/catch/"
      for (const auto& s : parts) {
        auto d = decodeSegment(s);
        if (!d) throw HttpError(400, "malformed path");
        rq.seg.push_back(*d);
      }
      api(rq, done);
    } else if (startsWith(p, "/media/")) {
      done(media(rq, splitPath(std::string_view(p).substr(7)), false));
    } else if (startsWith(p, "/proxy/")) {
      done(proxy(rq));
    } else if (startsWith(p, "/auth/")) {
      authPages(rq, done);
    } else if (startsWith(p, "/__test/")) {
      if (!opts_.testControls) throw HttpError(404, "not found");
      testControl(rq, done);
    } else if (startsWith(p, "/embed/kodik/")) {
      // 13 is the length of the prefix just tested; the rest has to be a positive integer,
      // otherwise the answer is 404.
      auto id = parseInt(std::string_view(p).substr(13));
      if (!id || *id <= 0) throw HttpError(404, "not found");
      done(embedPage(rq, *id));
    } else if (startsWith(p, "/anime/")) {
      // 7 is the length of "/anime/"; zero, negative or non-numeric ids are 404.
      auto id = parseInt(std::string_view(p).substr(7));
      if (!id || *id <= 0) throw HttpError(404, "not found");
      done(shortSitePage(*id));
    } else if (p == "/" || p == "/index.html") {
      done(indexPage());
    } else {
      throw HttpError(404, "not found");
    }
  });

  // No answer yet: pausing makes libsoup wait until Done is called.
  if (!state->done) {
    state->paused = true;
    soup_server_message_pause(msg);
  }
}

void Server::finish(SoupServerMessage* msg, const Response& r, const std::string& method, const std::string& path,
                    const std::string& rawQuery, double started) {
  auto* h = soup_server_message_get_response_headers(msg);
  // replace lets a handler's header override one set earlier, such as the CORS origin.
  for (const auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
  // 204 and 304 carry no body; the body is copied, so r may go away after this.
  if (r.status != 204 && r.status != 304)
    soup_server_message_set_response(msg, r.contentType.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
  double ms = (nowSecondsFloat() - started) * 1000.0;
  // Logged when verbose or on any error status, e.g. "GET /api/x -> 404 (0.3 ms)".
  if (opts_.verbose || r.status >= 400) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " -> %d (%.1f ms)", r.status, ms);
    logLine(method + " " + path + (rawQuery.empty() ? "" : "?" + rawQuery) + buf);
  }
  // Test-control requests stay out of the log, so reading it does not add entries of its own.
  if (opts_.testControls && !startsWith(path, "/__test/")) {
    // At 500 entries the oldest is dropped before the new one is added.
    if (requestLog_.size() >= kRequestLogSize) requestLog_.erase(requestLog_.begin());
    requestLog_.push_back({method, path, rawQuery, r.status, started});
  }
}

// ---------------------------------------------------------------------------
// Media and the image proxy

Response Server::media(const Request& rq, const std::vector<std::string>& parts, bool proxied) {
  // Only reads are served; other methods are 405.
  if (rq.method != "GET" && rq.method != "HEAD") throw HttpError(405, "method not allowed");
  std::string file;
  // Media files may be kept for an hour; user pictures switch to no-cache below, since an upload
  // replaces them.
  std::string cache = "public, max-age=3600";
  // Pictures of users: their upload when there is one, else the generated one.
  if (parts.size() >= 2 && (parts[0] == "user" || parts[0] == "userbanner")) {
    // Media parts are not decoded by the dispatcher, so the username is decoded here.
    auto name = decodeSegment(parts[1]);
    if (!name) throw HttpError(400, "malformed path");
    bool banner = parts[0] == "userbanner";
    auto q = db_->prepare(std::string("SELECT ") + (banner ? "banner_file" : "avatar_file") +
                          " FROM users WHERE username = ?");
    q.bind(1, *name);
    if (!q.step()) throw HttpError(404, "no such user");
    // A NULL column and an empty name both mean no upload.
    std::string uploaded = q.isNull(0) ? "" : q.text(0);
    if (!uploaded.empty() && isSafeFileName(uploaded)) {
      file = opts_.dataDir + "/uploads/" + uploaded;
    } else {
      // A username the name check refuses looks up "default"; a missing file falls back to the
      // default picture, e.g. user demo gets avatars/demo.jpg if it exists, else
      // avatars/default.jpg.
      std::string base = isSafeFileName(*name) ? *name : "default";
      file = opts_.mediaDir + (banner ? "/banners/" : "/avatars/") + base + ".jpg";
      if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS))
        file = opts_.mediaDir + (banner ? "/banners/default.jpg" : "/avatars/default.jpg");
    }
    cache = "no-cache";
  } else {
    // Each part must pass the file-name check, otherwise 404, so the path stays inside mediaDir.
    if (parts.empty()) throw HttpError(404, "not found");
    file = opts_.mediaDir;
    for (const auto& p : parts) {
      if (!isSafeFileName(p)) throw HttpError(404, "not found");
      file += "/" + p;
    }
  }
  auto data = readFile(file);
  if (!data) throw HttpError(404, "not found");
  Response r;
  r.body = std::move(*data);
  // User pictures are typed from their bytes, with JPEG when the sniff finds nothing; other files
  // are typed from their name.
  r.contentType = parts.size() >= 2 && (parts[0] == "user" || parts[0] == "userbanner")
                      ? (sniffImageType(r.body).empty() ? "image/jpeg" : sniffImageType(r.body))
                      : contentTypeFor(file);
  r.headers.emplace_back("Cache-Control", cache);
  // Proxied answers allow every origin.
  if (proxied) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

// Takes the poster address after "/proxy/" with or without its scheme and serves it only when it
// names this service's own media.
Response Server::proxy(const Request& rq) {
  // /proxy/<host:port>/media/... — the poster address with its scheme removed.
  // Only this service's own media is served: the proxy never fetches elsewhere.
  std::string rest = rq.path.substr(7);
  for (const char* scheme : {"http://", "https://", "http:/", "https:/"}) {
    if (startsWith(rest, scheme)) {
      rest = rest.substr(std::string_view(scheme).size());
      break;
    }
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos) throw HttpError(404, "not found");
  std::string authority = rest.substr(0, slash);
  std::string p = std::to_string(port_);
  if (authority != "127.0.0.1:" + p && authority != "localhost:" + p)
    throw HttpError(403, "only this service's media is proxied");
  std::string path = rest.substr(slash);
  if (!startsWith(path, "/media/")) throw HttpError(403, "only this service's media is proxied");
  return media(rq, splitPath(std::string_view(path).substr(7)), true);
}

// ---------------------------------------------------------------------------
// Event channel

void Server::onEventsHandshake(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
  auto* self = static_cast<Server*>(p);
  // Setting a status through finish refuses the upgrade, so onWebsocket is not reached.
  auto reject = [&](int status, const std::string& m) {
    Response r = Response::error(status, m);
    self->finish(msg, r, soup_server_message_get_method(msg), "/api/events/ws/connect", "", nowSecondsFloat());
  };
  try {
    // The refusal status comes from the test controls; its default is set elsewhere.
    if (self->refuseEvents_) return reject(self->refuseStatus_, "event channel refused (test control)");
    auto user = self->bearerUser(msg);
    if (!user) return reject(401, "a valid bearer token is needed");
    // The user id is kept on the message for onWebsocket; g_free releases the copy together with
    // msg.
    g_object_set_data_full(G_OBJECT(msg), "velmora-user", g_strdup(user->c_str()), g_free);
    // No status set: the WebSocket handler takes over the handshake.
  } catch (const std::exception& e) {
    logLine(std::string("event channel handshake failed: ") + e.what());
    reject(500, "internal error");
  }
}

// Registers an accepted event connection under its user and wires its signals; frames reach
// onWatchMessage, and "closed" removes the connection again.
void Server::onWebsocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                         gpointer p) {
  auto* self = static_cast<Server*>(p);
  const char* user = static_cast<const char*>(g_object_get_data(G_OBJECT(msg), "velmora-user"));
  // No stored user means the handshake check did not pass, so the connection is closed at once.
  if (!user) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "unauthorized");
    return;
  }
  // The reference is held while the connection sits in sockets_ and is dropped in the "closed"
  // handler or the destructor.
  g_object_ref(conn);
  self->sockets_.insert(conn);
  self->socketUser_[conn] = user;
  // libsoup refuses incoming frames larger than 64 KiB.
  soup_websocket_connection_set_max_incoming_payload_size(conn, 64 * 1024);
  // A ping every 30 seconds keeps idle connections alive.
  soup_websocket_connection_set_keepalive_interval(conn, 30);
  if (self->opts_.verbose) logLine(std::string("event channel opened for user ") + user);

  g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* message, gpointer d) {
                     auto* s = static_cast<Server*>(d);
                     auto it = s->socketUser_.find(c);
                     // A connection no longer in socketUser_ has its frames ignored.
                     if (it == s->socketUser_.end()) return;
                     if (type != SOUP_WEBSOCKET_DATA_TEXT) {
                       logLine("event channel: binary frame ignored");
                       return;
                     }
                     gsize len = 0;
                     const char* data = static_cast<const char*>(g_bytes_get_data(message, &len));
                     // The payload is not NUL-terminated, so its length is passed along.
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
                     // erase returns 1 only when the connection was present, so the reference is
                     // dropped just once.
                     if (s->sockets_.erase(c)) g_object_unref(c);
                   }),
                   self);
}

// Accepts frames of the form {"key":"send_watch_data","value":{…}} and upserts the sender's one
// presence row with live = 0. The timer does not refresh such a row, and a seeded live row for
// that user is replaced. Failures are only logged; the client gets no answer.
void Server::onWatchMessage(const std::string& userId, const std::string& text) {
  try {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      logLine("event channel: malformed frame ignored");
      return;
    }
    auto key = j.find("key");
    if (key == j.end() || !key->is_string()) {
      logLine("event channel: frame without key ignored");
      return;
    }
    if (*key != "send_watch_data") {
      // Only the first 64 characters of an unknown key are logged.
      logLine("event channel: unknown key ignored: " + key->get<std::string>().substr(0, 64));
      return;
    }
    const json& v = field(j, "value");
    if (!v.is_object()) throw HttpError(400, "value must be an object");
    // Accepted ranges: anime_id 0..1e9, episode 0..100000, time 0..1e7 seconds; a value outside
    // them throws and the catch below drops the frame.
    int64_t animeId = intField(v, "anime_id", 0, 1'000'000'000);
    int64_t episode = intField(v, "episode", 0, 100'000);
    std::optional<std::string> translation;
    // An absent or null translation is stored as NULL.
    if (v.contains("translation") && !v["translation"].is_null())
      translation = stringField(v, "translation", 200);
    double time = numberField(v, "time", 0, 1e7);
    std::string agent = v.contains("agent") ? stringField(v, "agent", 100) : "";
    std::string title = v.contains("anime_title") ? stringField(v, "anime_title", 300) : "???";
    db_->transaction([&] {
      db_->prepare(
             "INSERT INTO presence (user_id, anime_id, anime_title, episode, translation, time, agent, updated_at, "
             "live) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(user_id) DO UPDATE SET anime_id = "
             "excluded.anime_id, anime_title = excluded.anime_title, episode = excluded.episode, translation = "
             "excluded.translation, time = excluded.time, agent = excluded.agent, updated_at = excluded.updated_at, "
             "live = 0")
          .bind(1, userId)
          .bind(2, animeId)
          .bind(3, title)
          .bind(4, episode)
          .bind(5, translation)
          .bind(6, static_cast<int64_t>(std::llround(time)))
          .bind(7, agent)
          .bind(8, nowSeconds())
          .run();
    });
  } catch (const std::exception& e) {
    logLine(std::string("event channel: frame ignored: ") + e.what());
  }
}

void Server::refreshLivePresence() {
  try {
    // Failures are logged and not thrown, so the timer keeps running.
    db_->prepare("UPDATE presence SET updated_at = ? WHERE live = 1")
        .bind(1, nowSeconds())
        .run();
  } catch (const std::exception& e) {
    logLine(std::string("presence refresh failed: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Test controls

bool Server::ruleFor(const Request& rq, Rule& out) {
  // Finds the first rule whose endpoint fits the request and, if the rule has a method, that
  // method too. A rule with a positive times count is used up: it is removed when the count
  // reaches 0, while 0 means no limit.
  if (rules_.empty()) return false;
  // The API path relative to /api/, without a trailing "/".
  std::string rel = rq.path.substr(5);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const std::string& ep = it->first;
    // A whole endpoint or a prefix ending at a "/": rule "anime" fits "anime/5" but not "animes".
    bool match = rel == ep || startsWith(rel, ep + "/");
    if (!match) {
      // Also match the decoded form, so "app2/users/search/a b" works as written.
      std::string dec;
      // The decoded segments joined with "/", e.g. "users/search/a b" for a path carrying "a%20b".
      for (size_t i = 0; i < rq.seg.size(); ++i) dec += (i ? "/" : "") + rq.seg[i];
      match = dec == ep || startsWith(dec, ep + "/");
    }
    if (!match) continue;
    if (!it->second.method.empty() && it->second.method != rq.method) continue;
    out = it->second;
    // out takes the rule before the count is lowered; erasing it makes the loop's iterator
    // invalid, but the function returns right after.
    if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
    return true;
  }
  return false;
}

void Server::resetState(bool keepSessions) {
  db_->resetToSample(demoHash_, keepSessions);
  // Both caches hold answers built from the old content.
  titleCache_.clear();
  catalogueCache_.clear();
  // Uploaded pictures belong to the old content.
  if (GDir* d = g_dir_open((opts_.dataDir + "/uploads").c_str(), 0, nullptr)) {
    while (const char* n = g_dir_read_name(d)) g_remove((opts_.dataDir + "/uploads/" + n).c_str());
    g_dir_close(d);
  }
  // A sent e-mail code and the count of wrong attempts do not survive a reset.
  lastEmailCode_.reset();
  failedCodeAttempts_ = 0;
}

// Appends one episode to a title by copying its lowest-numbered episode (season, translations,
// uploads) to the number after its highest. Everything runs in one transaction, so a failure
// leaves no partial episode; e.g. title 4 with episodes 1–12 gets episode 13, copied from episode
// 1 and so still in season 1.
nlohmann::json Server::addEpisode(int64_t animeId) {
  titleJson(animeId);  // 404 for an unknown title
  int64_t number = 0;
  db_->transaction([&] {
    auto last = db_->prepare("SELECT MAX(number), MIN(number) FROM episodes WHERE anime_id = ?");
    last.bind(1, animeId);
    // MAX over no rows gives one row with NULL, hence the isNull test.
    if (!last.step() || last.isNull(0)) throw HttpError(409, "the title has no episode to copy");
    number = last.i64(0) + 1;
    const int64_t first = last.i64(1);
    auto ins = db_->prepare("INSERT INTO episodes (anime_id, number, season) "
                            "SELECT anime_id, ?, season FROM episodes WHERE anime_id = ? AND number = ?");
    ins.bind(1, number).bind(2, animeId).bind(3, first).run();
    // The new episode's row id, which its translation rows point to.
    const int64_t episodeId = db_->lastInsertId();
    auto trs = db_->prepare(
        "INSERT INTO episode_translations (episode_id, translation_id, position) SELECT ?, et.translation_id, "
        "et.position FROM episode_translations et JOIN episodes e ON e.id = et.episode_id "
        "WHERE e.anime_id = ? AND e.number = ?");
    trs.bind(1, episodeId).bind(2, animeId).bind(3, first).run();
    auto ups = db_->prepare(
        "INSERT INTO uploads (anime_id, number, translation_id, quality, kind, variant, uploader, with_translation) "
        "SELECT anime_id, ?, translation_id, quality, kind, variant, uploader, with_translation FROM uploads "
        "WHERE anime_id = ? AND number = ?");
    ups.bind(1, number).bind(2, animeId).bind(3, first).run();
    // MAX keeps a total that is already larger than the new number.
    auto total = db_->prepare("UPDATE titles SET episodes_total = MAX(episodes_total, ?) WHERE id = ?");
    total.bind(1, number).bind(2, animeId).run();
  });
  // The catalogue's kept answers (the title, its episode list) are out of date now.
  titleCache_.erase(animeId);
  // Cleared whole, since its keys are path-and-query strings that cannot be picked out by title.
  catalogueCache_.clear();
  logLine("title " + std::to_string(animeId) + " has a new episode " + std::to_string(number));
  return {{"anime_id", animeId}, {"number", number}};
}

// Test controls take a POST with a JSON content type; the name is the path after "/__test/" (8
// characters), and an empty body counts as {}.
void Server::testControl(Request& rq, Done done) {
  if (rq.method != "POST") throw HttpError(405, "test controls take POST");
  // find must return 0, so the header has to begin with the type: "application/json;
  // charset=utf-8" passes.
  if (header(rq.msg, "Content-Type").find("application/json") != 0)
    throw HttpError(415, "test controls take application/json");
  json body = rq.body.empty() ? json::object() : json::parse(rq.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw HttpError(400, "body must be a JSON object");
  std::string name = rq.path.substr(8);

  // The endpoint loses its leading slashes, an "api/" prefix and trailing slashes: "/api/anime/"
  // becomes "anime". Status, delay and malformed overwrite the stored rule only when set, while
  // method and times always replace it.
  auto ruleFromBody = [&](Rule r) {
    std::string ep = stringField(body, "endpoint", 300);
    while (!ep.empty() && ep.front() == '/') ep.erase(0, 1);
    if (startsWith(ep, "api/")) ep = ep.substr(4);
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    if (ep.empty()) throw HttpError(400, "endpoint is empty");
    if (body.contains("method")) r.method = stringField(body, "method", 10);
    if (body.contains("times")) r.times = static_cast<int>(intField(body, "times", 1, 1'000'000));
    Rule& slot = rules_[ep];
    // Rules for one endpoint combine: a delay can go with a failure.
    if (r.status) slot.status = r.status;
    if (r.delayMs) slot.delayMs = r.delayMs;
    if (r.malformed) slot.malformed = true;
    slot.method = r.method;
    slot.times = r.times;
    done(Response::json({{"ok", true}, {"endpoint", ep}}));
  };

  if (name == "fail") {
    Rule r;
    r.status = static_cast<int>(intField(body, "status", 400, 599));
    ruleFromBody(r);
  } else if (name == "delay") {
    Rule r;
    r.delayMs = static_cast<int>(intField(body, "ms", 1, 600'000));
    ruleFromBody(r);
  } else if (name == "malformed") {
    Rule r;
    r.malformed = true;
    ruleFromBody(r);
  } else if (name == "clear") {
    rules_.clear();
    refuseEvents_ = false;
    // Restores the starting offer, as in start; refuseStatus_ is left as it is.
    updateOffer_ = UpdateOffer{opts_.updatePackage.empty() ? "none" : "newer"};
    connectionOverride_.reset();
    done(Response::json({{"ok", true}}));
  } else if (name == "events/refuse") {
    // refuse defaults to true; a value that is not a bool throws a JSON error, which guarded turns
    // into a 400.
    refuseEvents_ = body.contains("refuse") ? field(body, "refuse").get<bool>() : true;
    if (body.contains("status")) refuseStatus_ = static_cast<int>(intField(body, "status", 400, 599));
    done(Response::json({{"ok", true}, {"refuse", refuseEvents_}}));
  } else if (name == "events/drop") {
    std::string mode = body.contains("mode") ? stringField(body, "mode", 10) : "abort";
    if (mode != "abort" && mode != "close" && mode != "error") throw HttpError(400, "mode is abort, close or error");
    // Close codes must lie in 1000..4999, with 1000 by default.
    int code = body.contains("code") ? static_cast<int>(intField(body, "code", 1000, 4999)) : 1000;
    std::string reason = body.contains("reason") ? stringField(body, "reason", 120) : "";
    std::string onlyUser;
    if (body.contains("username")) {
      auto id = userIdByName(stringField(body, "username", 100));
      if (!id) throw HttpError(404, "no such user");
      onlyUser = *id;
    }
    // Targets are copied first, because closing can run the "closed" handler, which erases from
    // sockets_ during the loop.
    std::vector<SoupWebsocketConnection*> targets;
    for (auto* c : sockets_)
      if (onlyUser.empty() || socketUser_[c] == onlyUser) targets.push_back(c);
    for (auto* c : targets) {
      if (mode == "close") {
        soup_websocket_connection_close(c, static_cast<gushort>(code), reason.c_str());
      } else if (mode == "error") {
        // A frame with a reserved opcode: the peer's WebSocket layer reports a protocol error.
        static const guint8 bad[] = {0x83, 0x00};
        GOutputStream* os = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(c));
        g_output_stream_write_all(os, bad, sizeof bad, nullptr, nullptr, nullptr);
        g_output_stream_flush(os, nullptr, nullptr);
      } else {
        // Cut the connection under the WebSocket layer: the peer sees a broken transport.
        GIOStream* io = soup_websocket_connection_get_io_stream(c);
        if (GSocketConnection* sc = G_IS_SOCKET_CONNECTION(io) ? G_SOCKET_CONNECTION(io) : nullptr)
          g_socket_shutdown(g_socket_connection_get_socket(sc), TRUE, TRUE, nullptr);
        g_io_stream_close(io, nullptr, nullptr);
      }
    }
    done(Response::json({{"ok", true}, {"dropped", targets.size()}}));
  } else if (name == "events/connections") {
    json list = json::array();
    for (auto* c : sockets_) {
      // One lookup per open connection; a user id with no row gives "".
      auto q = db_->prepare("SELECT username FROM users WHERE id = ?");
      q.bind(1, socketUser_[c]);
      list.push_back(q.step() ? q.text(0) : "");
    }
    done(Response::json({{"count", list.size()}, {"usernames", list}}));
  } else if (name == "email-code") {
    if (!lastEmailCode_) throw HttpError(404, "no e-mail code was sent");
    // The given address is case-folded before it is compared with the one kept.
    if (body.contains("email") && caseFold(stringField(body, "email", 300)) != lastEmailCode_->first)
      throw HttpError(404, "no e-mail code was sent to that address last");
    done(Response::json({{"email", lastEmailCode_->first}, {"code", lastEmailCode_->second}}));
  } else if (name == "reset") {
    bool keep = body.contains("keep_sessions") && field(body, "keep_sessions").get<bool>();
    resetState(keep);
    logLine("database reset to the sample content");
    done(Response::json({{"ok", true}}));
  } else if (name == "expire-tokens") {
    std::string kind = body.contains("kind") ? stringField(body, "kind", 10) : "access";
    if (kind != "access" && kind != "refresh" && kind != "all") throw HttpError(400, "kind is access, refresh or all");
    // "1 = 1" lets each optional filter start with AND; the bind numbers follow the order the
    // clauses were added.
    std::string sql = "UPDATE tokens SET expires_at = ? WHERE 1 = 1";
    if (kind != "all") sql += " AND kind = ?";
    if (body.contains("username")) sql += " AND user_id = (SELECT id FROM users WHERE username = ?)";
    auto q = db_->prepare(sql);
    int i = 1;
    // One second in the past, so the matching tokens count as expired at once; changes() below
    // reports how many rows were hit.
    q.bind(i++, nowSeconds() - 1);
    if (kind != "all") q.bind(i++, kind);
    if (body.contains("username")) q.bind(i++, stringField(body, "username", 100));
    q.run();
    done(Response::json({{"ok", true}, {"expired", db_->changes()}}));
  } else if (name == "connection") {
    // The defaults come from the options; any of the three keys in the body overrides its value,
    // and the result stays until clear.
    json c = {{"ip", "127.0.0.1"}, {"country", opts_.country}, {"city", opts_.city}};
    for (const char* k : {"ip", "country", "city"})
      if (body.contains(k)) c[k] = stringField(body, k, 100);
    connectionOverride_ = c;
    done(Response::json(c));
  } else if (name == "reports") {
    json list = json::array();
    auto q = db_->prepare("SELECT classification, error, created_at FROM reports ORDER BY id");
    while (q.step()) list.push_back({{"classification", q.text(0)}, {"error", q.text(1)}, {"created_at", q.i64(2)}});
    done(Response::json(list));
  } else if (name == "update") {
    done(updateControl(body));
  } else if (name == "episodes/add") {
    // anime_id must lie in 1..1e9; an unknown title is a 404 from addEpisode.
    done(Response::json(addEpisode(intField(body, "anime_id", 1, 1'000'000'000))));
  } else if (name == "requests") {
    json list = json::array();
    for (const auto& l : requestLog_)
      list.push_back({{"method", l.method}, {"path", l.path}, {"query", l.query}, {"status", l.status}, {"at", l.at}});
    // The list is built before clearing, so the answer holds the entries just cleared.
    if (body.contains("clear") && field(body, "clear").get<bool>()) requestLog_.clear();
    done(Response::json(list));
  } else {
    throw HttpError(404, "unknown test control");
  }
}

}  // namespace velmora
