// The app's self-update: the manifest under /pcapp/<target>/<arch>/manifest.json
// and the package it points to, with test controls that choose what is offered.
#include <sodium.h>

#include <iostream>
#include <memory>

#include "http_error.hpp"
#include "server.hpp"
#include "util.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Key under "platforms" in the manifest, naming the single platform this server offers a package
// for.
constexpr const char* kPlatform = "linux-x86_64";
constexpr const char* kManifestPath = "/pcapp/linux/x86_64/manifest.json";
constexpr const char* kPackagePath = "/pcapp/linux/x86_64/package";
// Number of pieces the package is cut into when a chunk delay is set; without a delay it goes out
// as one piece.
constexpr size_t kPieces = 16;

std::string base64(std::string_view data) {
  // sodium_base64_encoded_len counts the terminating NUL, so 3 input bytes give a buffer of 4
  // characters plus 1 NUL, and the pop_back below leaves the 4 characters.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Accepts only these seven offer names; updateControl rejects any other with 400.
bool knownOffer(const std::string& offer) {
  for (const char* o : {"none", "current", "newer", "tampered", "no-signature", "bad-date", "no-length"})
    if (offer == o) return true;
  return false;
}

// A package answer written in pieces, with a pause between them.
struct Stream {
  // The message is held by a reference taken in updatePackageBody and released in the "finished"
  // handler, which also deletes the Stream.
  SoupServerMessage* msg;
  std::string data;
  // Bytes of data already appended to the response body.
  size_t sent = 0;
  // Size of each piece; the last piece may be shorter.
  size_t piece = 0;
  int delayMs = 0;
  // Id of the pending pause timer, or 0 when none is pending, so "finished" can remove it.
  guint timer = 0;
  // Set by the "finished" handler so a pending timer or chunk handler sends nothing more.
  bool gone = false;
};

// Called from the pause timer: appends the next piece, completes the body once everything is
// appended, and unpauses the message that the "wrote-chunk" handler paused.
void sendNextPiece(Stream* s) {
  SoupMessageBody* body = soup_server_message_get_response_body(s->msg);
  // Takes a full piece or whatever remains: 100 bytes in pieces of 7 give fourteen pieces of 7 (98
  // bytes) and a last piece of 2.
  size_t n = std::min(s->piece, s->data.size() - s->sent);
  if (n > 0) soup_message_body_append(body, SOUP_MEMORY_COPY, s->data.data() + s->sent, n);
  s->sent += n;
  if (s->sent >= s->data.size()) soup_message_body_complete(body);
  soup_server_message_unpause(s->msg);
}

}  // namespace

// Static trampoline for libsoup: the user data is the Server, and a null path becomes "" so the
// comparisons below still work.
void Server::onUpdates(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
  static_cast<Server*>(self)->updates(msg, path ? path : "");
}

void Server::updates(SoupServerMessage* msg, const std::string& path) {
  const double started = nowSecondsFloat();
  const std::string method = soup_server_message_get_method(msg);
  Response r;
  try {
    // Only GET and HEAD are served; everything else gets 405.
    if (method != "GET" && method != "HEAD") throw HttpError(405, "method not allowed");
    if (path == kManifestPath) {
      r = updateManifest();
    } else if (path == kPackagePath && !opts_.updatePackage.empty() && updateOffer_.offer != "none") {
      // Streamed: the answer's status and headers are set there.
      updatePackageBody(msg);
      // Returning here skips finish, because updatePackageBody writes the answer itself; if it
      // throws first, the catch blocks turn that into an error answer sent through finish.
      return;
    } else {
      throw HttpError(404, "not found");
    }
  } catch (const HttpError& e) {
    r = Response::error(e.status, e.what());
  } catch (const std::exception& e) {
    std::cerr << "[devserver] update answer failed: " << e.what() << std::endl;
    r = Response::error(500, "internal error");
  }
  // The manifest delay applies only to the manifest path, and to its error answers too, such as
  // the test-control status; every other answer goes out at once.
  if (updateOffer_.manifestDelayMs <= 0 || path != kManifestPath) {
    finish(msg, r, method, path, "", started);
    return;
  }
  // Held back: the answer goes out later, unless the client has gone by then.
  struct Later {
    Server* self;
    SoupServerMessage* msg;
    Response r;
    std::string method, path;
    double started;
    bool gone = false;
  };
  // The Later owns a copy of the answer and is deleted by the timer callback, whether or not the
  // client is still there.
  auto* later = new Later{this, msg, std::move(r), method, path, started};
  // Keeps the message alive until the timer fires, even if the client disconnects first.
  g_object_ref(msg);
  gulong watch = g_signal_connect(msg, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer d) {
                                    static_cast<Later*>(d)->gone = true;
                                  }),
                                  later);
  // Stores the handler id on the message so the timer callback can disconnect it before dropping
  // its reference.
  g_object_set_data(G_OBJECT(msg), "velmora-update-watch", reinterpret_cast<gpointer>(watch));
  // Paused so libsoup does not send an empty answer when this handler returns; the timer unpauses
  // it after finish fills it in.
  soup_server_message_pause(msg);
  // The timer fires once, because the callback returns G_SOURCE_REMOVE.
  g_timeout_add(static_cast<guint>(updateOffer_.manifestDelayMs), +[](gpointer d) -> gboolean {
    auto* l = static_cast<Later*>(d);
    g_signal_handler_disconnect(l->msg, reinterpret_cast<gulong>(g_object_get_data(G_OBJECT(l->msg), "velmora-update-watch")));
    if (!l->gone) {
      l->self->finish(l->msg, l->r, l->method, l->path, "", l->started);
      soup_server_message_unpause(l->msg);
    }
    g_object_unref(l->msg);
    delete l;
    return G_SOURCE_REMOVE;
  }, later);
}

Response Server::updateManifest() {
  const UpdateOffer& o = updateOffer_;
  // A nonzero test-control status wins over every offer, including "none".
  if (o.status) return Response::error(o.status, "update server failure (test control)");
  // 204 with no body tells the client there is no update.
  if (o.offer == "none" || opts_.updatePackage.empty()) {
    Response r;
    r.status = 204;
    return r;
  }
  // The signature file sits next to the package with a ".minisig" suffix and must exist even for
  // the "no-signature" offer.
  auto signature = readFile(opts_.updatePackage + ".minisig");
  if (!signature) throw HttpError(500, "the update package has no signature file");
  // The package URL points back at this server, so the client downloads from the package route
  // handled above.
  json entry = {{"url", origin() + kPackagePath}};
  if (o.offer != "no-signature") entry["signature"] = base64(*signature);
  // "current" offers the app's own version, so there is nothing newer; every other offer uses the
  // configured update version.
  return Response::json({
      {"version", o.offer == "current" ? opts_.appVersion : opts_.updateVersion},
      {"notes", "Исправления ошибок и улучшения плеера"},
      {"pub_date", o.offer == "bad-date" ? "1 декабря 2026" : "2026-12-01T12:00:00Z"},
      {"platforms", {{kPlatform, entry}}},
  });
}

void Server::updatePackageBody(SoupServerMessage* msg) {
  auto data = readFile(opts_.updatePackage);
  if (!data) throw HttpError(500, "cannot read the update package");
  // One byte flipped in the middle: the signature no longer matches.
  if (updateOffer_.offer == "tampered" && !data->empty()) (*data)[data->size() / 2] ^= 0x01;

  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // "no-length" sends the body chunked, so the client gets no Content-Length.
  if (updateOffer_.offer == "no-length")
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  else
    soup_message_headers_set_content_length(headers, static_cast<goffset>(data->size()));
  soup_server_message_set_status(msg, 200, nullptr);
  soup_message_headers_replace(headers, "Content-Type", "application/octet-stream");
  // HEAD gets only the status and headers; it returns before any Stream, reference or signal
  // handler is set up.
  if (std::string(soup_server_message_get_method(msg)) == "HEAD") return;

  auto* s = new Stream{msg, std::move(*data)};
  s->delayMs = updateOffer_.chunkDelayMs;
  // With a delay the data is cut into 16 roughly equal pieces, rounding up: 100 bytes give (100 +
  // 15) / 16 = 7 bytes a piece; without a delay the first piece is the whole package.
  s->piece = s->delayMs > 0 ? std::max<size_t>(1, (s->data.size() + kPieces - 1) / kPieces) : s->data.size();
  g_object_ref(msg);
  // After each piece is written, wait and then send the next one.
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer d) {
                     auto* st = static_cast<Stream*>(d);
                     // Nothing to do once the stream has ended or everything is appended;
                     // otherwise pause and wait delayMs before the next piece.
                     if (st->gone || st->sent >= st->data.size()) return;
                     soup_server_message_pause(m);
                     st->timer = g_timeout_add(static_cast<guint>(st->delayMs), +[](gpointer p) -> gboolean {
                       auto* x = static_cast<Stream*>(p);
                       x->timer = 0;
                       if (!x->gone) sendNextPiece(x);
                       return G_SOURCE_REMOVE;
                     }, st);
                   }),
                   s);
  // Runs once the exchange ends, whether it completed or the client left: cancels any pending
  // timer, drops both handlers and the reference, then frees the Stream.
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer d) {
                     auto* st = static_cast<Stream*>(d);
                     st->gone = true;
                     if (st->timer) g_source_remove(st->timer);
                     g_signal_handlers_disconnect_by_data(m, st);
                     g_object_unref(m);
                     delete st;
                   }),
                   s);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // The first piece is appended right away; each later piece follows the "wrote-chunk" signal of
  // the one before it.
  soup_message_body_append(body, SOUP_MEMORY_COPY, s->data.data(), s->piece);
  s->sent = s->piece;
  if (s->sent >= s->data.size()) soup_message_body_complete(body);
}

Response Server::updateControl(const json& body) {
  // Starts from a fresh UpdateOffer, so any field the request omits returns to its default instead
  // of keeping its earlier value; the offer itself defaults to "newer".
  UpdateOffer o;
  o.offer = body.contains("offer") ? stringField(body, "offer", 20) : "newer";
  if (!knownOffer(o.offer))
    throw HttpError(400, "offer is none, current, newer, tampered, no-signature, bad-date or no-length");
  // Every offer except "none" needs a package path given at startup.
  if (o.offer != "none" && opts_.updatePackage.empty())
    throw HttpError(409, "no update package: start with --update-package and --update-version");
  // The ranges bound what can be set: status 100–599, chunk delay up to 10 s, manifest delay up to
  // 60 s.
  if (body.contains("status")) o.status = static_cast<int>(intField(body, "status", 100, 599));
  if (body.contains("chunkDelayMs")) o.chunkDelayMs = static_cast<int>(intField(body, "chunkDelayMs", 0, 10'000));
  if (body.contains("manifestDelayMs"))
    o.manifestDelayMs = static_cast<int>(intField(body, "manifestDelayMs", 0, 60'000));
  // Assigned only after every check has passed, so a rejected request leaves the previous offer in
  // place.
  updateOffer_ = o;
  return Response::json({{"ok", true}, {"offer", o.offer}});
}

}  // namespace velmora
