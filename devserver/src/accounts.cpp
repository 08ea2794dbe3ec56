// Sign-in and accounts: tokens, passwords, e-mail codes, the signed-in user
// and the connection info.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include <memory>

#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Lifetimes are in seconds and are added to nowSeconds() when a token or code is stored. Token
// lookups accept a row only while its expires_at is still later than now, and codes are purged
// once expires_at <= now.
constexpr int64_t kAccessLifetime = 43200;    // 12 hours
constexpr int64_t kRefreshLifetime = 604800;  // 7 days
constexpr int64_t kReplacedRefreshGrace = 60;  // a replaced refresh token, after a full renewal
constexpr int64_t kCodeLifetime = 600;        // e-mail codes: 10 minutes
// Eight digits allow 10^8 codes. kMaxCodeFailures counts wrong codes in a row across all users,
// and reaching it makes consumeEmailCode void every outstanding code.
constexpr int kCodeDigits = 8;
constexpr int kMaxCodeFailures = 10;

// A password in memory, wiped when the last holder lets go of it.
struct Secret {
  // The destructor zeroes text.size() bytes in place. Because callers hold the Secret through a
  // shared_ptr that the worker lambda also captures, the wipe happens only when the last of those
  // copies is released.
  std::string text;
  ~Secret() { sodium_memzero(text.data(), text.size()); }
};

// Runs `work` on a worker thread and then `then` with its result on the main loop.
template <typename T>
void runInWorker(std::function<T()> work, std::function<void(T)> then) {
  // Job carries the work, the continuation and the result from the worker thread back to the main
  // loop. result is default-constructed first, so T must be default-constructible.
  struct Job {
    std::function<T()> work;
    std::function<void(T)> then;
    T result{};
  };
  // The Job lives on the heap and is freed only by the completion callback, after `then` has run.
  // The task data below is set with no destroy function, so GTask never frees it.
  auto* job = new Job{std::move(work), std::move(then)};
  // With no source object and no cancellable, GTask calls this callback in the thread-default main
  // context of the calling thread. That is how `then` comes back to the main loop.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer d) {
        auto* j = static_cast<Job*>(d);
        j->then(std::move(j->result));
        delete j;
      },
      job);
  g_task_set_task_data(task, job, nullptr);
  // The thread function stores its result in the Job rather than in the task.
  // g_task_return_boolean only marks the task done, which queues the completion callback.
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer d, GCancellable*) {
    auto* j = static_cast<Job*>(d);
    j->result = j->work();
    g_task_return_boolean(t, TRUE);
  });
  // This drops only the caller's reference; the running task keeps its own until it completes.
  g_object_unref(task);
}

}  // namespace

// The header must start with exactly "Bearer " (case-sensitive), and the token is the rest of it.
// Empty tokens and tokens over 200 characters are refused before any hashing. Only an unexpired
// access token matches, found by its SHA-256 hex hash. Every failure returns nullopt instead of
// throwing.
std::optional<std::string> Server::bearerUser(SoupServerMessage* msg) {
  std::string h = header(msg, "Authorization");
  if (!startsWith(h, "Bearer ")) return std::nullopt;
  std::string token = h.substr(7);
  if (token.empty() || token.size() > 200) return std::nullopt;
  auto q = db_->prepare("SELECT user_id FROM tokens WHERE hash = ? AND kind = 'access' AND expires_at > ?");
  q.bind(1, sha256Hex(token)).bind(2, nowSeconds());
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// Does the same lookup as bearerUser, but turns a missing or invalid token into a 401 HttpError.
std::string Server::requireUser(const Request& rq) {
  auto u = bearerUser(rq.msg);
  if (!u) throw HttpError(401, "a valid bearer token is needed");
  return *u;
}

// Both tokens share one timestamp and are written in one transaction. Each call first purges
// tokens that expired more than a day ago: with now = 1000000 it deletes rows whose expires_at is
// below 913600. The result always has accessToken, and has refreshToken only when withRefresh is
// set.
json Server::issueTokens(const std::string& userId, bool withRefresh) {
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
  // The shared Secret keeps the password alive inside the worker lambda after this function
  // returns, and wipes it once that lambda is destroyed.
  auto secret = std::make_shared<Secret>();
  secret->text = std::move(password);
  runInWorker<bool>(
      [hash = std::move(hash), secret] {
        // crypto_pwhash_str_verify returns 0 only when the password matches the encoded hash
        // string, which carries its own salt and cost settings.
        return crypto_pwhash_str_verify(hash.c_str(), secret->text.data(), secret->text.size()) == 0;
      },
      std::move(then));
}

// Passing an empty string to `then` means hashing failed; the password route answers that case
// with a 500.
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
  // An unknown user name is still checked against dummyHash_, so the slow hashing step runs either
  // way and the reply takes a similar time.
  std::string hash = dummyHash_;
  if (q.step()) {
    userId = q.text(0);
    hash = q.text(1);
  }
  // The result is the user id only when the check succeeded and the user exists. A match against
  // dummyHash_ still yields nullopt.
  verifyPasswordAsync(msg, hash, password, [userId, then](bool ok) { then(ok && userId ? userId : std::nullopt); });
}

std::optional<std::string> Server::consumeEmailCode(const std::string& code) {
  std::optional<std::string> user;
  db_->transaction([&] {
    // Expired codes are deleted first, so an expired code can never match below.
    db_->prepare("DELETE FROM email_codes WHERE expires_at <= ?").bind(1, nowSeconds()).run();
    auto q = db_->prepare("SELECT user_id FROM email_codes WHERE hash = ?");
    q.bind(1, sha256Hex(code));
    if (q.step()) {
      user = q.text(0);
      // A matched code is deleted in the same transaction, so each code signs in at most once.
      db_->prepare("DELETE FROM email_codes WHERE hash = ?").bind(1, sha256Hex(code)).run();
    }
  });
  // The failure counter is one Server member shared by all users. Any success resets it; the tenth
  // wrong code in a row wipes the table and starts the count over.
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
  // The address is folded before the lookup, so it matches only a stored address that is in the
  // same folded form.
  std::string folded = caseFold(email);
  auto q = db_->prepare("SELECT id, username FROM users WHERE email = ?");
  q.bind(1, folded);
  if (!q.step()) {
    // Same answer as for a known address: the service doesn't tell which addresses have accounts.
    logLine("e-mail sign-in asked for an address without an account");
    return Response::json({{"ok", true}});
  }
  std::string userId = q.text(0), username = q.text(1);
  // Sending again replaces the user's earlier code: the old row is deleted and the new hash
  // inserted in one transaction.
  std::string code = randomDigits(kCodeDigits);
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
  // "?" starts a query when the redirect has none; otherwise "&" extends it. For example,
  // "…/auth/email" becomes "…/auth/email?code=12345678", and "…/auth/email?x=1" becomes
  // "…/auth/email?x=1&code=12345678".
  std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
  std::string letter = "To: " + email + "\nSubject: Код для входа в Velmora\n\nВаш код: " + code +
                       "\nИли откройте: " + redirect + sep + "code=" + code + "\n";
  // Permissions are narrowed only after a successful write. A failed write is not reported, and
  // the client still gets ok.
  if (writeFileAtomic(file, letter)) g_chmod(file.c_str(), 0600);
  logLine("e-mail sign-in code for " + username + " written to " + file);
  // With test controls on, the latest code is kept in memory together with the folded address.
  if (opts_.testControls) lastEmailCode_ = std::make_pair(folded, code);
  return Response::json({{"ok", true}});
}

// Passing self adds the e-mail address. The avatar and banner URLs are built from the
// percent-encoded user name.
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

// Builds the table of account routes. Each entry pairs path segments and a method with a handler
// that answers through done or throws HttpError.
std::vector<ApiRoute> Server::accountRoutes() {
  // A full renewal ("refresh") replaces the refresh token; "access" only adds an access token.
  auto renew = [this](Request& rq, Done done) {
    const auto& s = rq.seg;
      // One handler serves both renewal routes; both have three segments, so s[2] always exists.
      bool full = s[2] == "refresh";
      json b = parseJsonBody(rq);
      std::string token = stringField(b, "refreshToken", 200);
      auto q = db_->prepare("SELECT user_id FROM tokens WHERE hash = ? AND kind = 'refresh' AND expires_at > ?");
      q.bind(1, sha256Hex(token)).bind(2, nowSeconds());
      if (!q.step()) throw HttpError(401, "refresh token unknown or expired");
      std::string userId = q.text(0);
      // MIN keeps an expiry that is already sooner than now + 60, so a later full renewal can't
      // lengthen the old token's life. A full renewal answers 201 with both tokens; an access
      // renewal answers 200 with only an access token and leaves the refresh token unchanged.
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
  };
  return {
      {{"i"},
       "GET",
       [this](Request& rq, Done done) {
        json c = connectionOverride_ ? *connectionOverride_
                                     : json{{"ip", soup_server_message_get_remote_host(rq.msg)
                                                       ? soup_server_message_get_remote_host(rq.msg)
                                                       : "127.0.0.1"},
                                            {"country", opts_.country},
                                            {"city", opts_.city}};
        return done(Response::json(c));
       }},
      {{"users", "auth", "refresh"}, "POST", renew},
      {{"users", "auth", "access"}, "POST", renew},
      {{"app2", "auth", "login"},
       "POST",
       [this](Request& rq, Done done) {
        json b = parseJsonBody(rq);
        std::string username = stringField(b, "username", 200);
        std::string password = stringField(b, "password", 1024);
        // The callback runs later on the main loop, after this handler has returned, so its errors
        // can't reach the handler's caller; they are turned into a 500 here.
        login(username, password, rq.msg, [this, done](std::optional<std::string> user) {
          try {
            if (!user) return done(Response::error(401, "wrong user name or password"));
            done(Response::json(issueTokens(*user, true)));
          } catch (const std::exception& e) {
            logLine(std::string("login failed: ") + e.what());
            done(Response::error(500, "internal error"));
          }
        });
        // Returning without calling done leaves the answer to the login callback.
        return;
       }},
      {{"app2", "auth", "email", "send"},
       "POST",
       [this](Request& rq, Done done) {
        return done(emailSend(parseJsonBody(rq)));
       }},
      {{"app2", "auth", "email", "login"},
       "POST",
       [this](Request& rq, Done done) {
        json b = parseJsonBody(rq);
        std::string code = stringField(b, "code", 64);
        // An empty code fails without calling consumeEmailCode, so it neither touches the database
        // nor counts toward the wrong-code limit.
        auto user = code.empty() ? std::nullopt : consumeEmailCode(code);
        if (!user) throw HttpError(401, "wrong or expired code");
        return done(Response::json(issueTokens(*user, true)));
       }},
      {{"users", "me"},
       "GET",
       [this](Request& rq, Done done) {
        auto u = bearerUser(rq.msg);
        if (!u) throw HttpError(403, "session is not valid");
        return done(Response::json(userJson(*u, true)));
       }},
      {{"app2", "users", "update", "password"},
       "POST",
       [this](Request& rq, Done done) {
        std::string user = requireUser(rq);
        json b = parseJsonBody(rq);
        std::string password = stringField(b, "password", 1024);
        // The minimum counts bytes, not characters; stringField already capped the length at 1024.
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
       }},
  };
}

}  // namespace velmora
