// Media files, the image proxy and picture uploads.
#include <glib/gstdio.h>

#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

// Answers GET and HEAD with a file. The file is either a user's avatar or banner (the upload, else
// a generated picture, else the default) or a path under the media folder. With proxied set, any
// origin may read the answer.
Response Server::media(const Request& rq, const std::vector<std::string>& parts, bool proxied) {
  if (rq.method != "GET" && rq.method != "HEAD") throw HttpError(405, "method not allowed");
  std::string file;
  std::string cache = "public, max-age=3600";
  // Pictures of users: their upload when there is one, else the generated one.
  if (parts.size() >= 2 && (parts[0] == "user" || parts[0] == "userbanner")) {
    auto name = decodeSegment(parts[1]);
    if (!name) throw HttpError(400, "malformed path");
    bool banner = parts[0] == "userbanner";
    // The column name comes from one of two literals. Only the username is bound as a parameter.
    auto q = db_->prepare(std::string("SELECT ") + (banner ? "banner_file" : "avatar_file") +
                          " FROM users WHERE username = ?");
    q.bind(1, *name);
    if (!q.step()) throw HttpError(404, "no such user");
    std::string uploaded = q.isNull(0) ? "" : q.text(0);
    // A stored name is checked again before it is joined to the uploads path. A name that fails
    // the check falls back to the generated pictures.
    if (!uploaded.empty() && isSafeFileName(uploaded)) {
      file = opts_.dataDir + "/uploads/" + uploaded;
    } else {
      // A username unfit as a file name goes straight to the default picture. A fit one that has
      // no generated file falls back to the default as well.
      std::string base = isSafeFileName(*name) ? *name : "default";
      file = opts_.mediaDir + (banner ? "/banners/" : "/avatars/") + base + ".jpg";
      if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS))
        file = opts_.mediaDir + (banner ? "/banners/default.jpg" : "/avatars/default.jpg");
    }
    // Uploads can replace a user's picture at any time, so these answers are not cached.
    cache = "no-cache";
  } else {
    if (parts.empty()) throw HttpError(404, "not found");
    file = opts_.mediaDir;
    for (const auto& p : parts) {
      // Every path segment must pass isSafeFileName. One that does not is answered 404, the same
      // as a missing file.
      if (!isSafeFileName(p)) throw HttpError(404, "not found");
      file += "/" + p;
    }
  }
  auto data = readFile(file);
  if (!data) throw HttpError(404, "not found");
  Response r;
  r.body = std::move(*data);
  // The type of a user picture comes from its bytes, because an upload may be PNG, GIF or WebP.
  // Bytes that match no known type are sent as JPEG.
  r.contentType = parts.size() >= 2 && (parts[0] == "user" || parts[0] == "userbanner")
                      ? (sniffImageType(r.body).empty() ? "image/jpeg" : sniffImageType(r.body))
                      : contentTypeFor(file);
  r.headers.emplace_back("Cache-Control", cache);
  if (proxied) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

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
  // The offset 7 drops "/media/". The rest is split and passed to media with proxied set.
  return media(rq, splitPath(std::string_view(path).substr(7)), true);
}

std::vector<ApiRoute> Server::mediaRoutes() {
  return {
      {{"media", "a", "upload", "*"},
       "POST",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        std::string user = requireUser(rq);
        // The route's wildcard segment names the picture kind.
        const std::string& kind = s[3];
        if (kind != "avatar" && kind != "banner") throw HttpError(400, "kind is avatar or banner");
        auto* headers = soup_server_message_get_request_headers(rq.msg);
        if (header(rq.msg, "Content-Type").find("multipart/form-data") != 0)
          throw HttpError(415, "multipart/form-data is needed");
        // libsoup's multipart parser searches the body as a C string: it needs the NUL
        // after the data that its own flattened bodies carry (a copy of just the bytes let
        // it read past the end of the buffer).
        GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(rq.msg));
        SoupMultipart* mp = soup_multipart_new_from_message(headers, bytes);
        g_bytes_unref(bytes);
        if (!mp) throw HttpError(400, "malformed multipart body");
        std::optional<std::string> data;
        // The loop stops at the first part whose form name is "upload". Parts without a content
        // disposition are skipped.
        for (int i = 0; i < soup_multipart_get_length(mp) && !data; ++i) {
          SoupMessageHeaders* ph = nullptr;
          GBytes* pb = nullptr;
          if (!soup_multipart_get_part(mp, i, &ph, &pb)) continue;
          char* disposition = nullptr;
          GHashTable* params = nullptr;
          if (soup_message_headers_get_content_disposition(ph, &disposition, &params)) {
            const char* name = static_cast<const char*>(g_hash_table_lookup(params, "name"));
            if (name && std::string(name) == "upload") {
              gsize len = 0;
              const char* d = static_cast<const char*>(g_bytes_get_data(pb, &len));
              data = std::string(d ? d : "", len);
            }
            g_free(disposition);
            g_hash_table_destroy(params);
          }
        }
        soup_multipart_free(mp);
        if (!data) throw HttpError(400, "no part named upload");
        if (data->empty()) throw HttpError(400, "the upload is empty");
        std::string type = sniffImageType(*data);
        if (type.empty()) throw HttpError(415, "only PNG, JPEG, GIF and WebP pictures are taken");
        // Drops the "image/" prefix, so "image/png" becomes the extension "png".
        std::string ext = type.substr(6);
        std::string fileName = kind + "-" + user + "-" + randomDigits(8) + "." + ext;
        std::string path = opts_.dataDir + "/uploads/" + fileName;
        // The file is written before the database names it, so a row never points at a file that
        // does not exist. If the transaction then fails, the new file is removed and the error is
        // rethrown.
        if (!writeFileAtomic(path, *data)) throw std::runtime_error("cannot write " + path);
        std::string old;
        try {
          // The old name is read and the new one stored in the same transaction.
          db_->transaction([&] {
            const char* col = kind == "avatar" ? "avatar_file" : "banner_file";
            auto q = db_->prepare(std::string("SELECT ") + col + " FROM users WHERE id = ?");
            q.bind(1, user);
            if (q.step() && !q.isNull(0)) old = q.text(0);
            db_->prepare(std::string("UPDATE users SET ") + col + " = ? WHERE id = ?").bind(1, fileName).bind(2, user).run();
          });
        } catch (...) {
          g_remove(path.c_str());
          throw;
        }
        // The previous upload is deleted only after the update commits, and only when its name
        // passes isSafeFileName.
        if (!old.empty() && isSafeFileName(old)) g_remove((opts_.dataDir + "/uploads/" + old).c_str());
        return done(Response::json({{"ok", true}, {"type", type}}, 201));
       }},
  };
}

}  // namespace velmora
