// The service API under /api/ and the small web pages of the public site.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include <cmath>
#include <iostream>
#include <memory>

#include "http_error.hpp"
#include "sample.hpp"
#include "server.hpp"
#include "util.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Lifetimes are seconds added to nowSeconds() when a row is stored. kStreams is the number of
// sample streams; streamUrl and the episode stills wrap episode numbers onto 1..kStreams.
constexpr int64_t kAccessLifetime = 43200;    // 12 hours
constexpr int64_t kRefreshLifetime = 604800;  // 7 days
constexpr int64_t kReplacedRefreshGrace = 60;  // a replaced refresh token, after a full renewal
constexpr int64_t kCodeLifetime = 600;        // e-mail codes: 10 minutes
constexpr int kCodeDigits = 8;
constexpr int kMaxCodeFailures = 10;
constexpr int kStreams = kSampleStreams;

// std::endl flushes after each line, so log lines appear immediately.
void logLine(const std::string& s) { std::cerr << "[devserver] " << s << std::endl; }

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

// A missing header and an empty one both come back as "".
std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

// Parsing runs with exceptions turned off, so bad JSON yields a discarded value instead of a
// throw. An empty body, malformed JSON and a non-object such as "[1]" or "3" each get their own
// 400.
json parseJsonBody(const Request& rq) {
  if (rq.body.empty()) throw HttpError(400, "a JSON body is needed");
  json j = json::parse(rq.body, nullptr, false);
  if (j.is_discarded()) throw HttpError(400, "malformed JSON");
  if (!j.is_object()) throw HttpError(400, "the body must be a JSON object");
  return j;
}

// The pointer points into rq.query and is valid only while rq lives. nullptr tells an absent key
// apart from an empty value.
const std::string* queryValue(const Request& rq, const char* key) {
  auto it = rq.query.find(key);
  return it == rq.query.end() ? nullptr : &it->second;
}

// An absent key gives def. A present value must parse and lie in [lo, hi] inclusive, or the answer
// is 400: with lo = 1 and hi = 100, "0" and "abc" are refused and "100" passes.
int64_t queryInt(const Request& rq, const char* key, int64_t def, int64_t lo, int64_t hi) {
  const std::string* v = queryValue(rq, key);
  if (!v) return def;
  auto n = parseInt(*v);
  if (!n || *n < lo || *n > hi) throw HttpError(400, std::string("bad query value: ") + key);
  return *n;
}

// Only the exact lowercase texts "true" and "false" count; "1" or "True" gives 400.
std::optional<bool> queryBool(const Request& rq, const char* key) {
  const std::string* v = queryValue(rq, key);
  if (!v) return std::nullopt;
  if (*v == "true") return true;
  if (*v == "false") return false;
  throw HttpError(400, std::string("bad query value: ") + key);
}

std::optional<double> queryNumber(const Request& rq, const char* key) {
  const std::string* v = queryValue(rq, key);
  if (!v) return std::nullopt;
  char* end = nullptr;
  // g_ascii_strtod ignores the locale, so "." is always the decimal point.
  double d = g_ascii_strtod(v->c_str(), &end);
  // Refuses an empty value, trailing characters and non-finite results. "4.5" passes, while
  // "4.5x", "inf" and "nan" give 400.
  if (v->empty() || *end != '\0' || !std::isfinite(d)) throw HttpError(400, std::string("bad query value: ") + key);
  return d;
}

int64_t pathInt(const std::string& s) {
  auto n = parseInt(s);
  // Path numbers must parse and be zero or more; "-1" gives 400.
  if (!n || *n < 0) throw HttpError(400, "bad number in path");
  return *n;
}

// A password in memory, wiped when the last holder lets go of it.
struct Secret {
  std::string text;
  // Zeroes the password bytes in place when the last shared_ptr holder of the Secret lets go of
  // it.
  ~Secret() { sodium_memzero(text.data(), text.size()); }
};

// Runs `work` on a worker thread and then `then` with its result on the main loop.
template <typename T>
void runInWorker(std::function<T()> work, std::function<void(T)> then) {
  struct Job {
    std::function<T()> work;
    std::function<void(T)> then;
    T result{};
  };
  // The Job is freed only by the completion callback after `then` has run; the task data is set
  // without a destroy function.
  auto* job = new Job{std::move(work), std::move(then)};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer d) {
        // GTask runs this in the caller's thread-default main context, so `then` always runs back
        // on the main loop.
        auto* j = static_cast<Job*>(d);
        j->then(std::move(j->result));
        delete j;
      },
      job);
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer d, GCancellable*) {
    auto* j = static_cast<Job*>(d);
    // The worker stores its result in the Job; the boolean return only completes the task.
    j->result = j->work();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions

std::optional<std::string> Server::bearerUser(SoupServerMessage* msg) {
  // The header must start with exactly "Bearer ", and the token must be 1 to 200 characters. Only
  // an unexpired access token, found by its SHA-256 hex hash, names a user; every failure returns
  // nullopt.
  std::string h = header(msg, "Authorization");
  if (!startsWith(h, "Bearer ")) return std::nullopt;
  std::string token = h.substr(7);
  if (token.empty() || token.size() > 200) return std::nullopt;
  auto q = db_->prepare("SELECT user_id FROM tokens WHERE hash = ? AND kind = 'access' AND expires_at > ?");
  q.bind(1, sha256Hex(token)).bind(2, nowSeconds());
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

json Server::issueTokens(const std::string& userId, bool withRefresh) {
  // Both tokens share one timestamp and one transaction. Rows that expired over 86400 seconds ago
  // are purged first: with now = 1000000, anything below 913600 is deleted.
  const int64_t now = nowSeconds();
  json out;
  db_->transaction([&] {
    db_->prepare("DELETE FROM tokens WHERE expires_at < ?").bind(1, now - 86400).run();
    // Only the hash is stored; the token itself goes to the client once.
    auto issue = [&](const char* kind, int64_t lifetime) {
      std::string token = randomToken();
      db_->prepare("INSERT INTO tokens (hash, user_id, kind, expires_at) VALUES (?, ?, ?, ?)")
          .bind(1, sha256Hex(token))
          .bind(2, userId)
          .bind(3, kind)
          .bind(4, now + lifetime)
          .run();
      return token;
    };
    out["accessToken"] = issue("access", kAccessLifetime);
    if (withRefresh) out["refreshToken"] = issue("refresh", kRefreshLifetime);
  });
  return out;
}

// Password hashing is slow on purpose, so it runs on a worker thread while the
// main loop goes on serving; the result comes back on the main loop.
void Server::verifyPasswordAsync(SoupServerMessage*, std::string hash, std::string password,
                                 std::function<void(bool)> then) {
  // The shared Secret lives as long as the worker lambda, which wipes the password when it goes.
  auto secret = std::make_shared<Secret>();
  secret->text = std::move(password);
  runInWorker<bool>(
      [hash = std::move(hash), secret] {
        return crypto_pwhash_str_verify(hash.c_str(), secret->text.data(), secret->text.size()) == 0;
      },
      std::move(then));
}

void Server::hashPasswordAsync(SoupServerMessage*, std::string password, std::function<void(std::string)> then) {
  auto secret = std::make_shared<Secret>();
  secret->text = std::move(password);
  runInWorker<std::string>(
      [secret] {
        char out[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(out, secret->text.data(), secret->text.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
          return std::string();
        return std::string(out);
      },
      std::move(then));
}

void Server::login(const std::string& username, const std::string& password, SoupServerMessage* msg,
                   std::function<void(std::optional<std::string>)> then) {
  auto q = db_->prepare("SELECT id, password_hash FROM users WHERE username = ?");
  q.bind(1, username);
  std::optional<std::string> userId;
  // An unknown user is still checked against dummyHash_ so the slow hash runs either way. The
  // callback gets a user id only when the check passed and the user exists.
  std::string hash = dummyHash_;
  if (q.step()) {
    userId = q.text(0);
    hash = q.text(1);
  }
  verifyPasswordAsync(msg, hash, password, [userId, then](bool ok) { then(ok && userId ? userId : std::nullopt); });
}

std::optional<std::string> Server::consumeEmailCode(const std::string& code) {
  std::optional<std::string> user;
  db_->transaction([&] {
    // Expired codes are purged first, and a matched code is deleted in the same transaction, so
    // each code works once and only before it expires.
    db_->prepare("DELETE FROM email_codes WHERE expires_at <= ?").bind(1, nowSeconds()).run();
    auto q = db_->prepare("SELECT user_id FROM email_codes WHERE hash = ?");
    q.bind(1, sha256Hex(code));
    if (q.step()) {
      user = q.text(0);
      db_->prepare("DELETE FROM email_codes WHERE hash = ?").bind(1, sha256Hex(code)).run();
    }
  });
  // The counter is shared by all users: a success resets it, and the tenth failure in a row
  // deletes every outstanding code.
  if (user) {
    failedCodeAttempts_ = 0;
  } else if (++failedCodeAttempts_ >= kMaxCodeFailures) {
    // Too many wrong codes in a row: every outstanding code is void, so codes can't be guessed.
    db_->exec("DELETE FROM email_codes");
    failedCodeAttempts_ = 0;
    logLine("too many wrong e-mail codes: all outstanding codes voided");
  }
  return user;
}

Response Server::emailSend(const json& body) {
  std::string email = stringField(body, "email", 254);
  std::string redirect = stringField(body, "redirect", 500);
  if (email.find('@') == std::string::npos || !isValidUtf8(email)) throw HttpError(400, "not an e-mail address");
  // The letter links back to this service's own site only.
  std::string p = std::to_string(port_);
  if (!startsWith(redirect, "http://127.0.0.1:" + p + "/auth/email") &&
      !startsWith(redirect, "http://localhost:" + p + "/auth/email"))
    throw HttpError(400, "redirect must lead to this site's /auth/email");
  std::string folded = caseFold(email);
  auto q = db_->prepare("SELECT id, username FROM users WHERE email = ?");
  q.bind(1, folded);
  if (!q.step()) {
    // Same answer as for a known address: the service doesn't tell which addresses have accounts.
    logLine("e-mail sign-in asked for an address without an account");
    return Response::json({{"ok", true}});
  }
  std::string userId = q.text(0), username = q.text(1);
  std::string code = randomDigits(kCodeDigits);
  // A new code replaces the user's earlier one inside one transaction.
  db_->transaction([&] {
    db_->prepare("DELETE FROM email_codes WHERE user_id = ?").bind(1, userId).run();
    db_->prepare("INSERT INTO email_codes (hash, user_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, sha256Hex(code))
        .bind(2, userId)
        .bind(3, nowSeconds() + kCodeLifetime)
        .run();
  });
  // No mail leaves this machine: the letter goes to the outbox folder, readable by this user only.
  std::string outbox = opts_.dataDir + "/outbox";
  g_mkdir_with_parents(outbox.c_str(), 0700);
  std::string file = outbox + "/" + std::to_string(nowSeconds()) + "-" + username + ".txt";
  // "?" starts a query; "&" extends one. "…/auth/email" becomes "…/auth/email?code=12345678", and
  // "…/auth/email?x=1" becomes "…?x=1&code=12345678".
  std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
  std::string letter = "To: " + email + "\nSubject: Код для входа в Velmora\n\nВаш код: " + code +
                       "\nИли откройте: " + redirect + sep + "code=" + code + "\n";
  if (writeFileAtomic(file, letter)) g_chmod(file.c_str(), 0600);
  logLine("e-mail sign-in code for " + username + " written to " + file);
  if (opts_.testControls) lastEmailCode_ = std::make_pair(folded, code);
  return Response::json({{"ok", true}});
}

// ---------------------------------------------------------------------------
// Records

const std::string& Server::titleJson(int64_t id) {
  // Each title's answer is kept as serialized JSON, keyed by id. The returned reference points
  // into titleCache_ and stays valid while that entry stays. An unknown id throws a 404 and caches
  // nothing.
  auto it = titleCache_.find(id);
  if (it != titleCache_.end()) return it->second;
  auto q = db_->prepare(
      "SELECT russian, english, japanese, has_horizontal, uhd, score, rating, description, genres, season, kind, "
      "status, in_rotate, banned, episodes_total FROM titles WHERE id = ?");
  q.bind(1, id);
  if (!q.step()) throw HttpError(404, "no such title");
  json titles = {{"english", q.text(1)}, {"japanese", q.text(2)}};
  // The russian key is left out entirely when the column is NULL.
  if (!q.isNull(0)) titles["russian"] = q.text(0);
  std::string o = origin();
  // horizontal_poster is "" when the title has no horizontal poster. score is rounded to one
  // decimal: 8.46 becomes 84.6, then 85, then 8.5. genres is stored as JSON text and parsed back,
  // and json::parse throws if that text is invalid.
  json t = {
      {"id", id},
      {"titles", titles},
      {"poster", o + "/media/posters/v/" + std::to_string(id) + ".jpg"},
      {"horizontal_poster", q.i64(3) ? o + "/media/posters/h/" + std::to_string(id) + ".jpg" : ""},
      {"uhd", q.i64(4) != 0},
      {"score", std::round(q.f64(5) * 10.0) / 10.0},
      {"rating", q.text(6)},
      {"description", q.text(7)},
      {"genres", json::parse(q.text(8))},
      {"season", q.text(9)},
      {"kind", q.text(10)},
      {"status", q.text(11)},
      {"in_rotate", q.i64(12) != 0},
      {"banned", q.i64(13) != 0},
      {"episodes_total", q.i64(14)},
  };
  return titleCache_.emplace(id, t.dump()).first->second;
}

// Column 0 of each row must be a title id. The output is JSON array text assembled from the cached
// pieces, or "[]" when there are no rows; any unknown id makes titleJson throw a 404.
std::string Server::titleList(Stmt& q) {
  std::string out = "[";
  bool first = true;
  while (q.step()) {
    if (!first) out += ",";
    first = false;
    out += titleJson(q.i64(0));
  }
  return out + "]";
}

json Server::userJson(const std::string& userId, bool self) {
  auto q = db_->prepare("SELECT username, level, created_at, email FROM users WHERE id = ?");
  q.bind(1, userId);
  if (!q.step()) throw HttpError(404, "no such user");
  std::string name = q.text(0);
  json u = {{"id", userId},
            {"username", name},
            {"level", q.i64(1)},
            {"created_at", q.i64(2)},
            {"avatar", origin() + "/media/user/" + encodeComponent(name) + "/60"},
            {"banner", origin() + "/media/userbanner/" + encodeComponent(name)}};
  if (self) u["email"] = q.text(3);
  return u;
}

std::optional<std::string> Server::userIdByName(const std::string& username) {
  auto q = db_->prepare("SELECT id FROM users WHERE username = ?");
  q.bind(1, username);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

std::string Server::friendStatus(const std::string& me, const std::string& other) {
  // Friendships are stored as two rows, one per direction, so checking one direction is enough. A
  // pending request in either direction gives "sended" when `me` sent it and "received" otherwise.
  if (me == other) return "none";
  {
    auto q = db_->prepare("SELECT 1 FROM friendships WHERE user_id = ? AND friend_id = ?");
    q.bind(1, me).bind(2, other);
    if (q.step()) return "friend";
  }
  auto q = db_->prepare("SELECT sender_id FROM friend_requests WHERE (sender_id = ?1 AND receiver_id = ?2) OR "
                        "(sender_id = ?2 AND receiver_id = ?1)");
  q.bind(1, me).bind(2, other);
  if (q.step()) return q.text(0) == me ? "sended" : "received";
  return "none";
}

std::string Server::streamUrl(int64_t episodeNumber, int variant, const std::string& tag) const {
  // Episode numbers below 1 count as 1 before wrapping. With 4 streams, episode 6 gives ((6 − 1) %
  // 4) + 1 = 2, so the URL ends "/e2/<variant>.m3u8".
  int64_t k = ((std::max<int64_t>(episodeNumber, 1) - 1) % kStreams) + 1;
  std::string u = origin() + "/media/hls/e" + std::to_string(k) + "/" + std::to_string(variant) + ".m3u8";
  // The tag is appended as it stands; callers pass only fixed words.
  if (!tag.empty()) u += "?from=" + tag;
  return u;
}

// ---------------------------------------------------------------------------
// API dispatch, with the test rules in front

void Server::api(Request& rq, Done done) {
  Rule rule;
  // Without test controls, or when no rule matches the request, the request goes straight to
  // apiRoute.
  if (!opts_.testControls || !ruleFor(rq, rule)) {
    apiRoute(rq, done);
    return;
  }
  // A rule either answers with its status, answers 200 with cut-off JSON, or passes on to the real
  // route. The rule is copied into the lambda, so a delayed call still sees it.
  auto proceed = [this, rule](Request& r, Done d) {
    if (rule.status) {
      d(Response::error(rule.status, "failure set by a test control"));
    } else if (rule.malformed) {
      d(Response::raw("{\"malformed\": [1, 2,", 200));
    } else {
      apiRoute(r, d);
    }
  };
  if (rule.delayMs <= 0) {
    proceed(rq, done);
    return;
  }
  // Later holds copies of the request, done and proceed, so they outlive this call while the timer
  // waits.
  struct Later {
    Server* self;
    Request rq;
    Done done;
    std::function<void(Request&, Done)> proceed;
  };
  auto* later = new Later{this, rq, done, proceed};
  // The extra reference keeps the message alive until the destroy notify below drops it.
  g_object_ref(rq.msg);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(rule.delayMs),
      [](gpointer d) -> gboolean {
        auto* l = static_cast<Later*>(d);
        // Errors raised after the delay can't reach the original caller, so they are answered
        // here: an HttpError with its own status, anything else as a 500.
        try {
          l->proceed(l->rq, l->done);
        } catch (const HttpError& e) {
          l->done(Response::error(e.status, e.what()));
        } catch (const std::exception& e) {
          logLine(std::string("internal error: ") + e.what());
          l->done(Response::error(500, "internal error"));
        }
        // The timer fires once; removing the source runs the destroy notify, which unrefs the
        // message and frees Later.
        return G_SOURCE_REMOVE;
      },
      later,
      [](gpointer d) {
        auto* l = static_cast<Later*>(d);
        g_object_unref(l->rq.msg);
        delete l;
      });
}

// Tries each endpoint pattern in turn; the first match either answers through done or throws
// HttpError. A path that matches nothing reaches the 404 at the end.
void Server::apiRoute(Request& rq, Done done) {
  // The catalogue doesn't change while the service runs (only a reset replaces
  // it), so its answers are kept and served again as they are.
  const bool cacheable = (rq.method == "GET" || rq.method == "HEAD") && !rq.seg.empty() &&
                         (rq.seg[0] == "anime" || (rq.seg.size() == 3 && rq.seg[0] == "episodes" && rq.seg[1] == "anime"));
  if (cacheable) {
    // The key is the path plus the raw query as sent, so "a=1&b=2" and "b=2&a=1" are separate
    // entries. GET and HEAD share entries.
    std::string key = rq.path + "?" + rq.rawQuery;
    auto hit = catalogueCache_.find(key);
    if (hit != catalogueCache_.end()) return done(Response::raw(hit->second));
    Done inner = done;
    // done is wrapped so that a 200 answer is stored on its way out; other statuses are not kept.
    // Once 4096 entries are held, the whole cache is emptied before the next one is added.
    done = [this, key, inner](Response r) {
      if (r.status == 200) {
        if (catalogueCache_.size() >= 4096) catalogueCache_.clear();
        catalogueCache_[key] = r.body;
      }
      inner(std::move(r));
    };
  }
  const auto& s = rq.seg;
  const std::string& m = rq.method;
  const size_t n = s.size();
  // A pattern matches only with the same number of segments. "*" matches any one segment; every
  // other part must be equal.
  auto is = [&](std::initializer_list<const char*> parts) {
    if (parts.size() != n) return false;
    size_t i = 0;
    for (const char* p : parts) {
      if (p[0] != '*' && s[i] != p) return false;
      ++i;
    }
    return true;
  };
  // HEAD passes wherever GET is wanted; any other mismatch is 405. The check runs only after the
  // path matched, so a known path with the wrong method gives 405, not 404.
  auto method = [&](const char* want) {
    if (m != want && !(std::string(want) == "GET" && m == "HEAD")) throw HttpError(405, "method not allowed");
  };
  auto needUser = [&]() {
    auto u = bearerUser(rq.msg);
    if (!u) throw HttpError(401, "a valid bearer token is needed");
    return *u;
  };

  // ---- session and account
  if (is({"i"})) {
    method("GET");
    json c = connectionOverride_ ? *connectionOverride_
                                 : json{{"ip", soup_server_message_get_remote_host(rq.msg)
                                                   ? soup_server_message_get_remote_host(rq.msg)
                                                   : "127.0.0.1"},
                                        {"country", opts_.country},
                                        {"city", opts_.city}};
    return done(Response::json(c));
  }
  if (is({"users", "auth", "refresh"}) || is({"users", "auth", "access"})) {
    method("POST");
    // Both renewal paths have three segments, so s[2] exists. A full renewal caps the old refresh
    // token at now + 60 seconds (MIN never lengthens it) and answers 201 with both tokens; an
    // access renewal answers 200 with a new access token only.
    bool full = s[2] == "refresh";
    json b = parseJsonBody(rq);
    std::string token = stringField(b, "refreshToken", 200);
    auto q = db_->prepare("SELECT user_id FROM tokens WHERE hash = ? AND kind = 'refresh' AND expires_at > ?");
    q.bind(1, sha256Hex(token)).bind(2, nowSeconds());
    if (!q.step()) throw HttpError(401, "refresh token unknown or expired");
    std::string userId = q.text(0);
    if (full) {
      // A full renewal replaces the refresh token. The old one keeps working
      // for a short while only: the app renews from several requests at once
      // with the same token, and right after a full renewal it may still ask
      // for an access token with the token it started from.
      db_->prepare("UPDATE tokens SET expires_at = MIN(expires_at, ?) WHERE hash = ?")
          .bind(1, nowSeconds() + kReplacedRefreshGrace)
          .bind(2, sha256Hex(token))
          .run();
      return done(Response::json(issueTokens(userId, true), 201));
    }
    return done(Response::json(issueTokens(userId, false), 200));
  }
  if (is({"app2", "auth", "login"})) {
    method("POST");
    json b = parseJsonBody(rq);
    std::string username = stringField(b, "username", 200);
    std::string password = stringField(b, "password", 1024);
    // The callback runs on the main loop after this function has returned, so database errors are
    // caught and answered as 500 inside it.
    login(username, password, rq.msg, [this, done](std::optional<std::string> user) {
      try {
        if (!user) return done(Response::error(401, "wrong user name or password"));
        done(Response::json(issueTokens(*user, true)));
      } catch (const std::exception& e) {
        logLine(std::string("login failed: ") + e.what());
        done(Response::error(500, "internal error"));
      }
    });
    return;
  }
  if (is({"app2", "auth", "email", "send"})) {
    method("POST");
    return done(emailSend(parseJsonBody(rq)));
  }
  if (is({"app2", "auth", "email", "login"})) {
    method("POST");
    json b = parseJsonBody(rq);
    std::string code = stringField(b, "code", 64);
    // An empty code fails without touching the code table or the wrong-code counter.
    auto user = code.empty() ? std::nullopt : consumeEmailCode(code);
    if (!user) throw HttpError(401, "wrong or expired code");
    return done(Response::json(issueTokens(*user, true)));
  }
  if (is({"users", "me"})) {
    method("GET");
    auto u = bearerUser(rq.msg);
    // This route answers 403 rather than 401 when the token is missing or invalid.
    if (!u) throw HttpError(403, "session is not valid");
    return done(Response::json(userJson(*u, true)));
  }
  if (is({"app2", "users", "update", "password"})) {
    method("POST");
    std::string user = needUser();
    json b = parseJsonBody(rq);
    std::string password = stringField(b, "password", 1024);
    // The minimum counts bytes, not characters.
    if (password.size() < 6) throw HttpError(400, "password must have at least 6 characters");
    hashPasswordAsync(rq.msg, password, [this, user, done](std::string hash) {
      try {
        if (hash.empty()) return done(Response::error(500, "password hashing failed"));
        db_->transaction([&] {
          db_->prepare("UPDATE users SET password_hash = ? WHERE id = ?").bind(1, hash).bind(2, user).run();
        });
        done(Response::json({{"ok", true}}));
      } catch (const std::exception& e) {
        logLine(std::string("password update failed: ") + e.what());
        done(Response::error(500, "internal error"));
      }
    });
    return;
  }

  // ---- catalogue
  if (is({"anime", "filter"})) {
    method("GET");
    int64_t size = queryInt(rq, "size", 15, 1, 100);
    int64_t page = queryInt(rq, "page", 0, 0, 100000);
    // Conditions are appended in a fixed order and bound below by position in that same order.
    // SQLite numbers named parameters by first appearance, so the two orders must stay alike: with
    // only status and kind set, :st is 1, :kd 2, :lim 3 and :off 4.
    std::string sql = "SELECT id FROM titles WHERE 1 = 1";
    auto inRotate = queryBool(rq, "in_rotate");
    auto uhd = queryBool(rq, "uhd");
    auto scoreStart = queryNumber(rq, "score_start");
    auto scoreEnd = queryNumber(rq, "score_end");
    const std::string* status = queryValue(rq, "status");
    const std::string* kind = queryValue(rq, "kind");
    if (inRotate) sql += " AND in_rotate = :rot";
    if (uhd) sql += " AND uhd = :uhd";
    if (scoreStart) sql += " AND score >= :ss";
    if (scoreEnd) sql += " AND score <= :se";
    if (status) sql += " AND status = :st";
    if (kind) sql += " AND kind = :kd";
    // Ties in score are broken by id, so pages stay stable across requests.
    sql += " ORDER BY score DESC, id LIMIT :lim OFFSET :off";
    auto q = db_->prepare(sql);
    int i = 1;
    if (inRotate) q.bind(i++, *inRotate ? 1 : 0);
    if (uhd) q.bind(i++, *uhd ? 1 : 0);
    if (scoreStart) q.bind(i++, *scoreStart);
    if (scoreEnd) q.bind(i++, *scoreEnd);
    if (status) q.bind(i++, *status);
    if (kind) q.bind(i++, *kind);
    q.bind(i, size);
    // The offset is page × size; the caps keep it at most 100000 × 100 = 10000000.
    q.bind(i + 1, page * size);
    return done(Response::raw(titleList(q)));
  }
  if (is({"anime", "ids"})) {
    method("GET");
    const std::string* ids = queryValue(rq, "ids");
    if (!ids) throw HttpError(400, "missing query value: ids");
    std::vector<int64_t> list;
    // An empty ids value gives an empty list and "[]". Otherwise each comma-separated piece must
    // be a whole number above 0.
    if (!ids->empty()) {
      size_t start = 0;
      while (start <= ids->size()) {
        size_t c = ids->find(',', start);
        std::string piece = ids->substr(start, c == std::string::npos ? std::string::npos : c - start);
        auto v = parseInt(piece);
        if (!v || *v <= 0) throw HttpError(400, "ids must be whole numbers joined by ','");
        // Duplicates are dropped while the first position is kept: "3,1,3" becomes [3, 1]. More
        // than 100 distinct ids is a 400.
        if (std::find(list.begin(), list.end(), *v) == list.end()) list.push_back(*v);
        if (list.size() > 100) throw HttpError(400, "at most 100 ids");
        if (c == std::string::npos) break;
        start = c + 1;
      }
    }
    // In the order asked for; unknown ids are left out.
    std::string out = "[";
    bool first = true;
    for (int64_t id : list) {
      // titleJson's 404 for an unknown id is swallowed, so that id is simply left out; other
      // errors still propagate.
      try {
        const std::string& t = titleJson(id);
        if (!first) out += ",";
        first = false;
        out += t;
      } catch (const HttpError&) {
      }
    }
    return done(Response::raw(out + "]"));
  }
  if (is({"anime", "search"})) {
    method("GET");
    const std::string* keyword = queryValue(rq, "keyword");
    if (!keyword) throw HttpError(400, "missing query value: keyword");
    if (keyword->size() > 200) throw HttpError(400, "keyword too long");
    int64_t limit = queryInt(rq, "limit", 10, 1, 50);
    int64_t page = queryInt(rq, "page", 0, 0, 100000);
    // The keyword is folded once here and compared with casefold() of each name column. A keyword
    // that folds to empty returns "[]" immediately.
    std::string k = caseFold(*keyword);
    if (k.empty()) return done(Response::raw("[]"));
    // The keyword is taken whole, as a plain piece of text (no patterns).
    auto q = db_->prepare(
        "SELECT id FROM titles WHERE instr(casefold(COALESCE(russian, '')), ?1) > 0 OR instr(casefold(english), ?1) > 0 "
        "OR instr(casefold(japanese), ?1) > 0 ORDER BY score DESC, id LIMIT ?2 OFFSET ?3");
    q.bind(1, k).bind(2, limit).bind(3, page * limit);
    return done(Response::raw(titleList(q)));
  }
  if (is({"episodes", "anime", "*"})) {
    method("GET");
    int64_t id = pathInt(s[2]);
    // The result is discarded; the call only makes an unknown title answer 404.
    titleJson(id);  // 404 for an unknown title
    json list = json::array();
    auto q = db_->prepare("SELECT id, number, season FROM episodes WHERE anime_id = ? ORDER BY number");
    q.bind(1, id);
    while (q.step()) {
      int64_t epId = q.i64(0), number = q.i64(1);
      json trs = json::array();
      // Translations are read per episode in stored position order, and each one is nested under a
      // "translation" key.
      auto t = db_->prepare(
          "SELECT t.id, t.title, t.note FROM episode_translations et JOIN translations t ON t.id = et.translation_id "
          "WHERE et.episode_id = ? ORDER BY et.position");
      t.bind(1, epId);
      while (t.step()) trs.push_back({{"translation", {{"id", t.i64(0)}, {"title", t.text(1)}, {"note", t.text(2)}}}});
      // The still index wraps the way streamUrl does: with 4 streams, episode 5 gives e1.
      int64_t k = ((number - 1) % kStreams) + 1;
      list.push_back({{"ID", epId},
                      {"number", number},
                      {"season", q.i64(2)},
                      {"picture", origin() + "/media/stills/e" + std::to_string(k) + ".jpg"},
                      {"anime_id", id},
                      {"translations", trs}});
    }
    return done(Response::json(list));
  }

  // ---- watching
  if (is({"episodes", "saves", "anime", "*"})) {
    method("GET");
    std::string user = needUser();
    int64_t id = pathInt(s[3]);
    int64_t size = queryInt(rq, "size", 10, 1, 100);
    json list = json::array();
    // Saves come newest first, at most size of them.
    auto q = db_->prepare(
        "SELECT number, translation, time, duration, updated_at FROM saves WHERE user_id = ? AND anime_id = ? "
        "ORDER BY updated_at DESC LIMIT ?");
    q.bind(1, user).bind(2, id).bind(3, size);
    while (q.step()) {
      // A NULL duration stays JSON null. updated_at is stored as fractional seconds and truncated
      // to whole seconds here.
      json sv = {{"episode", {{"anime_id", id}, {"number", q.i64(0)}}},
                 {"translation", q.text(1)},
                 {"time", q.i64(2)},
                 {"duration", q.isNull(3) ? json(nullptr) : json(q.i64(3))},
                 {"updated_at", static_cast<int64_t>(q.f64(4))}};
      list.push_back(sv);
    }
    return done(Response::json(list));
  }
  if (is({"episodes", "saves", "recently"})) {
    method("GET");
    std::string user = needUser();
    json list = json::array();
    // Returns one id per title, ordered by that title's latest save, at most 100.
    auto q = db_->prepare(
        "SELECT anime_id FROM saves WHERE user_id = ? GROUP BY anime_id ORDER BY MAX(updated_at) DESC LIMIT 100");
    q.bind(1, user);
    while (q.step()) list.push_back(q.i64(0));
    return done(Response::json(list));
  }
  if (is({"episodes", "saves", "save"})) {
    method("POST");
    std::string user = needUser();
    json b = parseJsonBody(rq);
    // Allowed ranges are anime_id 1..10^9, number 1..100000, and time and duration 0..10^7.
    // duration may be absent or null.
    int64_t animeId = intField(b, "anime_id", 1, 1'000'000'000);
    int64_t number = intField(b, "number", 1, 100'000);
    std::string translation = stringField(b, "translation", 200);
    double time = numberField(b, "time", 0, 1e7);
    std::optional<int64_t> duration;
    if (b.contains("duration") && !b["duration"].is_null()) duration = std::llround(numberField(b, "duration", 0, 1e7));
    {
      // Saving needs an existing episode; otherwise the answer is 404 before anything is written.
      auto q = db_->prepare("SELECT 1 FROM episodes WHERE anime_id = ? AND number = ?");
      q.bind(1, animeId).bind(2, number);
      if (!q.step()) throw HttpError(404, "no such episode");
    }
    db_->transaction([&] {
      // There is one row per user, title and episode; saving again overwrites translation, time,
      // duration and updated_at.
      auto q = db_->prepare(
          "INSERT INTO saves (user_id, anime_id, number, translation, time, duration, updated_at) VALUES (?, ?, ?, ?, "
          "?, ?, ?) ON CONFLICT(user_id, anime_id, number) DO UPDATE SET translation = excluded.translation, time = "
          "excluded.time, duration = excluded.duration, updated_at = excluded.updated_at");
      // time is rounded to whole seconds, so 12.6 is stored as 13.
      q.bind(1, user).bind(2, animeId).bind(3, number).bind(4, translation).bind(5, static_cast<int64_t>(std::llround(time)));
      if (duration) q.bind(6, *duration);
      else q.bindNull(6);
      q.bind(7, nowSecondsFloat()).run();
    });
    return done(Response::json({{"ok", true}}));
  }
  if (is({"skips", "find", "*", "*"})) {
    method("GET");
    int64_t id = pathInt(s[2]), number = pathInt(s[3]);
    json list = json::array();
    auto q = db_->prepare(
        "SELECT id, start_s, end_s, moment_type, translation, moderated FROM skips WHERE anime_id = ? AND number = ? "
        "ORDER BY start_s, id");
    q.bind(1, id).bind(2, number);
    while (q.step())
      list.push_back({{"id", q.i64(0)},
                      {"from", q.f64(1)},
                      {"to", q.f64(2)},
                      {"momentType", q.text(3)},
                      {"translation", q.text(4)},
                      {"moderated", q.i64(5) != 0}});
    return done(Response::json(list));
  }
  if (is({"kodik", "velmora", "list", "*"})) {
    method("GET");
    int64_t id = pathInt(s[3]);
    json list = json::array();
    auto q = db_->prepare(
        "SELECT t.title, u.number, u.quality FROM uploads u JOIN translations t ON t.id = u.translation_id "
        "WHERE u.anime_id = ? ORDER BY u.number, u.id");
    q.bind(1, id);
    while (q.step())
      list.push_back({{"translation", q.text(0)}, {"episode", q.i64(1)}, {"anime_id", id}, {"quality", q.i64(2)}});
    return done(Response::json(list));
  }
  if (is({"kodik", "additional", "*", "*"})) {
    method("GET");
    int64_t id = pathInt(s[2]), number = pathInt(s[3]);
    const std::string* translation = queryValue(rq, "translation");
    if (!translation) throw HttpError(400, "missing query value: translation");
    const std::string* alt = queryValue(rq, "alt");
    // alt counts only when it is exactly "true".
    bool altConn = alt && *alt == "true";
    json list = json::array();
    auto q = db_->prepare(
        "SELECT u.id, u.quality, u.kind, u.variant, u.uploader, u.with_translation, t.title FROM uploads u "
        "JOIN translations t ON t.id = u.translation_id WHERE u.anime_id = ? AND u.number = ? AND t.title = ? "
        "ORDER BY u.quality DESC, u.id");
    q.bind(1, id).bind(2, number).bind(3, *translation);
    while (q.step()) {
      std::string kind = q.text(2);
      // The source depends on the upload kind. "only_auth" is passed on as that text, "mp4" points
      // to the sample file, and any other kind gets a stream URL for the row's variant, tagged
      // "alt" when alt=true.
      std::string src = kind == "only_auth" ? "only_auth"
                        : kind == "mp4"     ? origin() + "/media/mp4/sample.mp4"
                                            : streamUrl(number, static_cast<int>(q.i64(3)), altConn ? "alt" : "");
      json r = {{"id", q.i64(0)},
                {"quality", q.i64(1)},
                {"src", src},
                {"uploader", q.text(4)},
                {"anime_id", id},
                {"episode", number}};
      // The translation name is added only for uploads marked with_translation.
      if (q.i64(5)) r["translation"] = q.text(6);
      list.push_back(r);
    }
    return done(Response::json(list));
  }
  if (is({"videos", "sources", "*", "*"})) {
    method("GET");
    int64_t id = pathInt(s[2]), number = pathInt(s[3]);
    const std::string* translation = queryValue(rq, "translation");
    const std::string* source = queryValue(rq, "source");
    const std::string* ip = queryValue(rq, "ip");
    // All four query values must be present. rnd must also be 0–999; queryInt checks it and the
    // value is not otherwise used.
    if (!translation || !source || !ip || !queryValue(rq, "rnd"))
      throw HttpError(400, "translation, source, ip and rnd are needed");
    queryInt(rq, "rnd", 0, 0, 999);
    // ip must be an IPv4 or IPv6 literal that GLib can parse; it is checked but does not shape the
    // answer.
    if (GInetAddress* a = g_inet_address_new_from_string(ip->c_str())) g_object_unref(a);
    else throw HttpError(400, "ip is not an address");
    // "kodik" must match exactly, while the secondary source matches its configured name after
    // case folding.
    bool kodik = *source == "kodik";
    bool secondary = caseFold(*source) == caseFold(opts_.secondarySource);
    if (!kodik && !secondary) throw HttpError(400, "unknown source");
    json list = json::array();
    auto q = db_->prepare(
        "SELECT 1 FROM episodes e JOIN episode_translations et ON et.episode_id = e.id JOIN translations t ON t.id = "
        "et.translation_id WHERE e.anime_id = ? AND e.number = ? AND t.title = ?");
    q.bind(1, id).bind(2, number).bind(3, *translation);
    // If no episode carries that translation, the answer is an empty list.
    bool has = q.step();
    if (has && kodik) {
      list.push_back({{"quality", 720}, {"src", streamUrl(number, 720, "kodik")}, {"srcName", "kodik"}});
      list.push_back({{"quality", "480"}, {"src", streamUrl(number, 360, "kodik")}, {"srcName", "kodik"}});
      list.push_back({{"quality", 360}, {"src", streamUrl(number, 360, "kodik")}, {"srcName", "kodik"}});
    } else if (has && secondary && caseFold(*translation) == caseFold(opts_.secondarySource)) {
      // The secondary source serves its own team only.
      list.push_back({{"quality", 1080}, {"src", streamUrl(number, 1080, "secondary")}, {"srcName", opts_.secondarySource}});
      list.push_back({{"quality", 720}, {"src", streamUrl(number, 720, "secondary")}, {"srcName", opts_.secondarySource}});
    }
    return done(Response::json(list));
  }
  if (is({"videos", "kodiklink", "*"})) {
    method("GET");
    int64_t id = pathInt(s[2]);
    titleJson(id);
    // Once titleJson has confirmed the title exists, the answer is a JSON string holding the embed
    // page URL.
    return done(Response::json(origin() + "/embed/kodik/" + std::to_string(id)));
  }
  if (is({"reports", "catch"})) {
    method("POST");
    json b = parseJsonBody(rq);
    std::string classification = stringField(b, "classification", 200);
    std::string error;
    const json& e = field(b, "error");
    // error may be one text or a list of texts joined by "; ", so ["a","b"] becomes "a; b". Any
    // other form, or a non-text item in the list, is a 400.
    if (e.is_string()) {
      error = e.get<std::string>();
    } else if (e.is_array()) {
      for (const auto& piece : e) {
        if (!piece.is_string()) throw HttpError(400, "error must be a text or a list of texts");
        error += (error.empty() ? "" : "; ") + piece.get<std::string>();
      }
    } else {
      throw HttpError(400, "error must be a text or a list of texts");
    }
    // The 8192-byte cap applies after the pieces are joined.
    if (error.size() > 8192) throw HttpError(400, "error too long");
    // Reports need no sign-in; the reporter's id is looked up only when a valid bearer token comes
    // with the request.
    auto user = bearerUser(rq.msg);
    db_->transaction([&] {
      db_->prepare("INSERT INTO reports (classification, error, user_id, created_at) VALUES (?, ?, ?, ?)")
          .bind(1, classification)
          .bind(2, error)
          .bind(3, user)
          .bind(4, nowSeconds())
          .run();
    });
    return done(Response::json({{"ok", true}}, 201));
  }

  // ---- social
  if (is({"users", "friends", "my"})) {
    method("GET");
    std::string user = needUser();
    int64_t size = queryInt(rq, "size", 5, 1, 100);
    int64_t page = queryInt(rq, "page", 0, 0, 100000);
    // count covers all of the user's friendships, while content holds only the requested page.
    auto c = db_->prepare("SELECT COUNT(*) FROM friendships WHERE user_id = ?");
    c.bind(1, user);
    c.step();
    int64_t count = c.i64(0);
    json content = json::array();
    auto q = db_->prepare(
        "SELECT f.friend_id, f.created_at FROM friendships f JOIN users u ON u.id = f.friend_id WHERE f.user_id = ? "
        "ORDER BY f.created_at, u.username LIMIT ? OFFSET ?");
    q.bind(1, user).bind(2, size).bind(3, page * size);
    // The page's rows are read out first; userJson then runs its own query for each one.
    std::vector<std::pair<std::string, double>> rows;
    while (q.step()) rows.emplace_back(q.text(0), q.f64(1));
    for (auto& [id, at] : rows) content.push_back({{"target", userJson(id)}, {"created_at", static_cast<int64_t>(at)}});
    return done(Response::json({{"count", count}, {"content", content}}));
  }
  if (is({"users", "friends", "requests", "received"})) {
    method("GET");
    std::string user = needUser();
    int64_t size = queryInt(rq, "size", 5, 1, 100);
    int64_t page = queryInt(rq, "page", 0, 0, 100000);
    auto q = db_->prepare(
        "SELECT id, sender_id, created_at FROM friend_requests WHERE receiver_id = ? ORDER BY created_at, id "
        "LIMIT ? OFFSET ?");
    q.bind(1, user).bind(2, size).bind(3, page * size);
    std::vector<std::tuple<int64_t, std::string, double>> rows;
    while (q.step()) rows.emplace_back(q.i64(0), q.text(1), q.f64(2));
    json list = json::array();
    for (auto& [id, sender, at] : rows)
      list.push_back({{"id", id}, {"sender", userJson(sender)}, {"created_at", static_cast<int64_t>(at)}});
    return done(Response::json(list));
  }
  if (is({"users", "friends", "requests", "*"})) {
    // A fourth segment "received" is taken by the route above first; any other segment is the user
    // name.
    method("PUT");
    std::string me = needUser();
    auto other = userIdByName(s[3]);
    if (!other) throw HttpError(404, "no such user");
    if (*other == me) throw HttpError(400, "you can't befriend yourself");
    // The outcome depends on the current status. "received" accepts: their request is removed,
    // both friendship rows are added, and the answer is "friend". "none" sends a request. "sended"
    // writes nothing and answers "sended" again. "friend" is a 409.
    std::string st = friendStatus(me, *other);
    if (st == "friend") throw HttpError(409, "already friends");
    std::string result = "sended";
    db_->transaction([&] {
      if (st == "received") {
        db_->prepare("DELETE FROM friend_requests WHERE sender_id = ? AND receiver_id = ?").bind(1, *other).bind(2, me).run();
        // One row per direction, as friendStatus expects; OR IGNORE skips a row that already
        // exists.
        for (auto [a, b] : {std::pair{me, *other}, std::pair{*other, me}})
          db_->prepare("INSERT OR IGNORE INTO friendships (user_id, friend_id, created_at) VALUES (?, ?, ?)")
              .bind(1, a)
              .bind(2, b)
              .bind(3, nowSecondsFloat())
              .run();
        result = "friend";
      } else if (st == "none") {
        db_->prepare("INSERT INTO friend_requests (sender_id, receiver_id, created_at) VALUES (?, ?, ?)")
            .bind(1, me)
            .bind(2, *other)
            .bind(3, nowSecondsFloat())
            .run();
      }
    });
    return done(Response::json({{"status", result}}));
  }
  if (is({"users", "friends", "status", "*"})) {
    method("GET");
    std::string me = needUser();
    auto other = userIdByName(s[3]);
    if (!other) throw HttpError(404, "no such user");
    return done(Response::json(friendStatus(me, *other)));
  }
  if (is({"users", "friends", "*"})) {
    method("DELETE");
    std::string me = needUser();
    auto other = userIdByName(s[2]);
    if (!other) throw HttpError(404, "no such user");
    std::string st = friendStatus(me, *other);
    // Any status except "none" can be deleted, so the same call unfriends, withdraws a sent
    // request or declines a received one.
    if (st == "none") throw HttpError(404, "not friends");
    db_->transaction([&] {
      db_->prepare("DELETE FROM friendships WHERE (user_id = ?1 AND friend_id = ?2) OR (user_id = ?2 AND friend_id = ?1)")
          .bind(1, me)
          .bind(2, *other)
          .run();
      // Also withdraws or declines a pending request between the two.
      db_->prepare("DELETE FROM friend_requests WHERE (sender_id = ?1 AND receiver_id = ?2) OR (sender_id = ?2 AND "
                   "receiver_id = ?1)")
          .bind(1, me)
          .bind(2, *other)
          .run();
    });
    return done(Response::json({{"status", "none"}}));
  }
  if (is({"app2", "users", "search", "*"})) {
    method("GET");
    // The result is unused; the call only demands a signed-in user.
    needUser();
    std::string k = caseFold(s[3]);
    json content = json::array();
    // A name that folds to empty gives empty content. Matches are sorted with shorter names first,
    // at most 20.
    if (!k.empty()) {
      auto q = db_->prepare(
          "SELECT id FROM users WHERE instr(casefold(username), ?) > 0 ORDER BY length(username), username LIMIT 20");
      q.bind(1, k);
      std::vector<std::string> ids;
      while (q.step()) ids.push_back(q.text(0));
      for (const auto& id : ids) content.push_back(userJson(id));
    }
    return done(Response::json({{"content", content}}));
  }
  if (is({"users", "info", "*"})) {
    method("GET");
    needUser();
    auto id = userIdByName(s[2]);
    if (!id) throw HttpError(404, "no such user");
    return done(Response::json(userJson(*id)));
  }
  if (is({"events", "presense"})) {
    method("GET");
    needUser();
    const std::string* users = queryValue(rq, "users");
    if (!users) throw HttpError(400, "missing query value: users");
    json list = json::array();
    size_t start = 0, count = 0;
    // The value is split at commas and each piece is looked up as a user name; an empty value
    // gives an empty list. More than 100 pieces, empty ones included, is a 400, so "a,,b" counts
    // as three.
    while (start <= users->size() && !users->empty()) {
      size_t c = users->find(',', start);
      std::string name = users->substr(start, c == std::string::npos ? std::string::npos : c - start);
      if (++count > 100) throw HttpError(400, "at most 100 users");
      auto q = db_->prepare(
          "SELECT u.username, p.updated_at, p.anime_id, p.anime_title, p.episode, p.translation, p.time, p.agent, "
          "u.id FROM presence p JOIN users u ON u.id = p.user_id WHERE u.username = ?");
      q.bind(1, name);
      while (q.step()) {
        // The service sends `updated_at` as a number or as numeric text; friend2's comes as text.
        json updatedAt = q.text(8) == sampleUserId("friend2") ? json(std::to_string(q.i64(1))) : json(q.i64(1));
        json p = {{"username", q.text(0)},
                  {"updated_at", updatedAt},
                  {"anime_id", q.i64(2)},
                  {"anime_title", q.text(3)},
                  {"episode", q.i64(4)},
                  {"agent", q.text(7)}};
        // translation and time appear only when their columns are not NULL.
        if (!q.isNull(5)) p["translation"] = q.text(5);
        if (!q.isNull(6)) p["time"] = q.i64(6);
        list.push_back(p);
      }
      if (c == std::string::npos) break;
      start = c + 1;
    }
    return done(Response::json(list));
  }
  if (is({"media", "a", "upload", "*"})) {
    method("POST");
    std::string user = needUser();
    const std::string& kind = s[3];
    if (kind != "avatar" && kind != "banner") throw HttpError(400, "kind is avatar or banner");
    auto* headers = soup_server_message_get_request_headers(rq.msg);
    // Content-Type must begin with multipart/form-data; the boundary after it is left to libsoup.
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
    // The first part whose Content-Disposition name is "upload" is taken and the loop stops there;
    // parts without that header are skipped.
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
        // Both values filled in by soup_message_headers_get_content_disposition are freed here.
        g_free(disposition);
        g_hash_table_destroy(params);
      }
    }
    soup_multipart_free(mp);
    if (!data) throw HttpError(400, "no part named upload");
    if (data->empty()) throw HttpError(400, "the upload is empty");
    std::string type = sniffImageType(*data);
    if (type.empty()) throw HttpError(415, "only PNG, JPEG, GIF and WebP pictures are taken");
    // substr(6) drops a six-character "image/" prefix from the sniffed type, so "image/png" gives
    // the extension "png".
    std::string ext = type.substr(6);
    // The file name has the form "avatar-<user id>-<8 random digits>.png".
    std::string fileName = kind + "-" + user + "-" + randomDigits(8) + "." + ext;
    std::string path = opts_.dataDir + "/uploads/" + fileName;
    // The file is written before the database changes, so a failed write throws while the row is
    // still unchanged.
    if (!writeFileAtomic(path, *data)) throw std::runtime_error("cannot write " + path);
    std::string old;
    try {
      db_->transaction([&] {
        // The column name comes from one of two literals, never from the request.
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
    // The previous file is deleted only after the commit, and only when isSafeFileName accepts the
    // stored name.
    if (!old.empty() && isSafeFileName(old)) g_remove((opts_.dataDir + "/uploads/" + old).c_str());
    return done(Response::json({{"ok", true}, {"type", type}}, 201));
  }

  throw HttpError(404, "no such endpoint");
}

// ---------------------------------------------------------------------------
// Public site pages

namespace {

// The title is escaped, but body goes in as it is, so callers must escape any text they put into
// it.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width\"><style>"
         "body{font-family:sans-serif;background:#191919;color:#eee;display:flex;justify-content:center;padding:40px}"
         "main{max-width:420px;width:100%}input,button{display:block;width:100%;box-sizing:border-box;margin:8px 0;"
         "padding:10px;border-radius:8px;border:1px solid #444;background:#222;color:#eee}button{background:#eee;"
         "color:#111;cursor:pointer}.err{color:crimson}a{color:#8ab4f8}</style></head><body><main>" +
         body + "</main></body></html>";
}

std::string signInForm(const std::string& error) {
  // The error paragraph appears only for non-empty, escaped text. The form posts username and
  // password to /auth/goapp.
  return page("Вход в Velmora",
              "<h1>Вход в Velmora</h1>" + (error.empty() ? "" : "<p class=\"err\">" + htmlEscape(error) + "</p>") +
                  "<form method=\"post\" action=\"/auth/goapp\"><label>Имя пользователя<input name=\"username\" "
                  "autocomplete=\"username\" required></label><label>Пароль<input name=\"password\" type=\"password\" "
                  "autocomplete=\"current-password\" required></label><button type=\"submit\">Войти и вернуться в "
                  "приложение</button></form>");
}

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> out;
  // Decodes a URL-encoded form body. A null result gives an empty map, and a key without a value
  // becomes "".
  GHashTable* t = soup_form_decode(body.c_str());
  if (!t) return out;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, t);
  while (g_hash_table_iter_next(&it, &k, &v)) out[static_cast<char*>(k)] = v ? static_cast<char*>(v) : "";
  g_hash_table_destroy(t);
  return out;
}

Response appRedirect(const json& tokens) {
  // Both tokens are percent-encoded into the app link. get<std::string>() throws if refreshToken
  // is missing, so callers issue tokens with withRefresh set.
  std::string link = "velm://auth?access=" + encodeComponent(tokens["accessToken"].get<std::string>()) +
                     "&refresh=" + encodeComponent(tokens["refreshToken"].get<std::string>());
  // The 302 carries the link in Location, and the HTML body gives a clickable link as a fallback.
  Response r = Response::html(page("Возвращаемся в приложение",
                                   "<h1>Готово</h1><p>Возвращаемся в приложение…</p><p><a href=\"" + htmlEscape(link) +
                                       "\">Открыть Velmora</a></p>"),
                              302);
  r.headers.emplace_back("Location", link);
  return r;
}

}  // namespace

void Server::authPages(Request& rq, Done done) {
  // Only /auth/goapp and /auth/email are served here; any other path is a 404.
  const bool goapp = rq.path == "/auth/goapp";
  const bool email = rq.path == "/auth/email";
  if (!goapp && !email) throw HttpError(404, "not found");
  if (rq.method == "GET" || rq.method == "HEAD") {
    if (goapp) return done(Response::html(signInForm("")));
    // The code page prefills its field from ?code=, escaped, which is the form the letter's link
    // takes.
    const std::string* code = queryValue(rq, "code");
    std::string value = code ? *code : "";
    return done(Response::html(
        page("Вход по коду", "<h1>Вход по коду</h1><p>Введите код из письма в приложении или войдите здесь.</p>"
                             "<form method=\"post\" action=\"/auth/email\"><label>Код с почты<input name=\"code\" "
                             "required value=\"" +
                                 htmlEscape(value) + "\"></label><button type=\"submit\">Войти</button></form>")));
  }
  if (rq.method != "POST") throw HttpError(405, "method not allowed");
  auto form = formFields(rq.body);
  if (email) {
    // A code that is empty or longer than 64 bytes is refused without calling consumeEmailCode,
    // matching the JSON route's limit. form[] yields "" for a missing key.
    auto user = form["code"].empty() || form["code"].size() > 64 ? std::nullopt : consumeEmailCode(form["code"]);
    if (!user)
      return done(Response::html(page("Вход по коду", "<p class=\"err\">Код неверный или устарел.</p>"), 401));
    return done(appRedirect(issueTokens(*user, true)));
  }
  std::string username = form["username"], password = form["password"];
  // These are the same length limits as the JSON login route, 200 and 1024 bytes.
  if (username.empty() || password.empty() || username.size() > 200 || password.size() > 1024)
    return done(Response::html(signInForm("Введите имя пользователя и пароль"), 400));
  // The check runs asynchronously like the JSON login, and errors become a 500 inside the
  // callback.
  login(username, password, rq.msg, [this, done](std::optional<std::string> user) {
    try {
      if (!user) return done(Response::html(signInForm("Неверное имя пользователя или пароль"), 401));
      done(appRedirect(issueTokens(*user, true)));
    } catch (const std::exception& e) {
      logLine(std::string("site sign-in failed: ") + e.what());
      done(Response::error(500, "internal error"));
    }
  });
}

Response Server::embedPage(const Request&, int64_t animeId) {
  // The page name is the Russian title, falling back to English.
  auto q = db_->prepare("SELECT COALESCE(russian, english), episodes_total FROM titles WHERE id = ?");
  q.bind(1, animeId);
  if (!q.step()) throw HttpError(404, "no such title");
  std::string name = q.text(0);
  int64_t episodes = q.i64(1);
  json translations = json::array();
  // Translations come from episode 1 only, distinct and in position order; the fallback "Русский"
  // keeps the menu from being empty.
  auto t = db_->prepare(
      "SELECT DISTINCT t.title FROM episodes e JOIN episode_translations et ON et.episode_id = e.id JOIN translations t "
      "ON t.id = et.translation_id WHERE e.anime_id = ? AND e.number = 1 ORDER BY et.position");
  t.bind(1, animeId);
  while (t.step()) translations.push_back(t.text(0));
  if (translations.empty()) translations.push_back("Русский");
  // The data goes into a script as JSON; "<" is escaped so it can't end the script element.
  std::string data = json({{"episodes", episodes}, {"translations", translations}}).dump();
  std::string safe;
  for (char c : data) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  // The script fills the episode and translation menus from D. It posts the current episode and
  // translation to the parent window on load and on change, plus time and duration updates, all
  // with '*' as the target origin.
  std::string html =
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(name) +
      "</title><style>html,body{margin:0;height:100%;background:#000;color:#eee;font-family:sans-serif}"
      "video{width:100%;height:calc(100% - 44px);background:#000}#bar{height:44px;display:flex;gap:8px;"
      "align-items:center;padding:0 8px}select{background:#222;color:#eee;border:1px solid #444;border-radius:6px;"
      "padding:4px}</style></head><body><div id=\"bar\"><span>" +
      htmlEscape(name) +
      "</span><select id=\"ep\"></select><select id=\"tr\"></select></div>"
      "<video id=\"v\" controls autoplay muted playsinline allowfullscreen src=\"/media/mp4/sample.mp4\"></video>"
      "<script>const D=" +
      safe +
      ";const v=document.getElementById('v'),ep=document.getElementById('ep'),tr=document.getElementById('tr');"
      "for(let i=1;i<=D.episodes;i++){const o=document.createElement('option');o.value=i;o.textContent=i+' серия';"
      "ep.appendChild(o);}"
      "for(const t of D.translations){const o=document.createElement('option');o.value=t;o.textContent=t;"
      "tr.appendChild(o);}"
      "function post(key,value){window.parent.postMessage({key,value},'*');}"
      "function current(){post('kodik_player_current_episode',{episode:Number(ep.value),"
      "translation:{title:tr.value}});}"
      "v.addEventListener('timeupdate',()=>post('kodik_player_time_update',v.currentTime));"
      "v.addEventListener('durationchange',()=>{if(isFinite(v.duration))post('kodik_player_duration_update',"
      "v.duration);});"
      "ep.addEventListener('change',()=>{v.currentTime=0;current();});tr.addEventListener('change',current);"
      "v.addEventListener('loadedmetadata',current,{once:true});</script></body></html>";
  Response r;
  r.body = html;
  r.contentType = "text/html; charset=utf-8";
  // no-store keeps browsers from caching the page; the status is Response's default.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Server::shortSitePage(int64_t animeId) {
  // The name falls back to English like the embed page, and the description is escaped into the
  // page.
  auto q = db_->prepare("SELECT COALESCE(russian, english), description FROM titles WHERE id = ?");
  q.bind(1, animeId);
  if (!q.step()) throw HttpError(404, "no such title");
  return Response::html(page(q.text(0), "<h1>" + htmlEscape(q.text(0)) + "</h1><img src=\"/media/posters/v/" +
                                            std::to_string(animeId) + ".jpg\" width=\"200\" alt=\"\"><p>" +
                                            htmlEscape(q.text(1)) + "</p>"));
}

Response Server::indexPage() {
  return Response::html(page("Velmora", "<h1>Velmora</h1><p>Локальная копия сервиса для разработки.</p>"
                                        "<p><a href=\"/auth/goapp\">Войти через браузер</a></p>"));
}

}  // namespace velmora
