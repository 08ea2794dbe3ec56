// Test controls under /__test/ (only with --test-controls): failures, delays
// and malformed answers for API endpoints, the event channel, resets, and
// looks at what the app sent. Also the app's error reports, which a control
// reads back.
#include <gio/gio.h>
#include <glib/gstdio.h>

#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

// Lets a test harness steer the server when opts_.testControls is set. testControl handles POST
// /__test/<name>: it stores per-endpoint Rules in rules_ or sets server flags such as offline_,
// refuseEvents_, mediaDelayMs_ and streamForm_. api asks ruleFor about each API request. It then
// answers with the rule's failure or malformed body, delays the request through a GLib timeout in
// later, or passes it on to apiRoute. A rule with a times count is erased once spent. resetState,
// addEpisode and the stored error reports back further controls.
void Server::api(Request& rq, Done done) {
  Rule rule;
  // Because of the short-circuit, ruleFor is not called without test controls, so no rule is
  // consumed.
  if (!opts_.testControls || !ruleFor(rq, rule)) {
    apiRoute(rq, done);
    return;
  }
  // The rule is captured by value, so a delayed call still has it after ruleFor has erased the
  // entry from rules_.
  auto proceed = [this, rule](Request& r, Done d) {
    // Rules for one endpoint combine, and a set status wins over malformed.
    if (rule.status) {
      d(Response::error(rule.status, "failure set by a test control"));
    } else if (rule.malformed) {
      // The JSON is cut off but the status is 200, so the HTTP call succeeds while the client's
      // parser fails.
      d(Response::raw("{\"malformed\": [1, 2,", 200));
    } else {
      apiRoute(r, d);
    }
  };
  // With no delay, the rule applies at once, inside handle's own error handling.
  if (rule.delayMs <= 0) {
    proceed(rq, done);
    return;
  }
  later(rule.delayMs, rq, done, proceed);
}

// Copies the request, its Done and the continuation into a heap Later so they outlive handle. The
// timeout fires once, since the callback returns G_SOURCE_REMOVE. The destroy notify then drops
// the message reference and frees Later. Exceptions are turned into answers here, because handle's
// guarded wrapper has already returned.
void Server::later(int ms, Request& rq, Done done, std::function<void(Request&, Done)> proceed) {
  struct Later {
    Server* self;
    Request rq;
    Done done;
    std::function<void(Request&, Done)> proceed;
  };
  auto* later = new Later{this, rq, done, std::move(proceed)};
  // This keeps the message alive through the delay. It is matched by the unref in the destroy
  // notify.
  g_object_ref(rq.msg);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer d) -> gboolean {
        auto* l = static_cast<Later*>(d);
        try {
          l->proceed(l->rq, l->done);
        } catch (const HttpError& e) {
          l->done(Response::error(e.status, e.what()));
        } catch (const std::exception& e) {
          logLine(std::string("internal error: ") + e.what());
          l->done(Response::error(500, "internal error"));
        }
        return G_SOURCE_REMOVE;
      },
      later,
      [](gpointer d) {
        auto* l = static_cast<Later*>(d);
        g_object_unref(l->rq.msg);
        delete l;
      });
}

// Finds the rule whose endpoint equals the API path or is a prefix of it ending at a segment
// boundary. "users/friends" matches "users/friends/my" but not "users/friendsx". The first match
// in rules_ iteration order is used.
bool Server::ruleFor(const Request& rq, Rule& out) {
  if (rules_.empty()) return false;
  // The API path relative to /api/, without a trailing "/".
  std::string rel = rq.path.substr(5);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const std::string& ep = it->first;
    bool match = rel == ep || startsWith(rel, ep + "/");
    if (!match) {
      // Also match the decoded form, so "app2/users/search/a b" works as written.
      std::string dec;
      // The decoded segments are joined with "/", so an encoded path can still match an endpoint
      // written with plain characters.
      for (size_t i = 0; i < rq.seg.size(); ++i) dec += (i ? "/" : "") + rq.seg[i];
      match = dec == ep || startsWith(dec, ep + "/");
    }
    if (!match) continue;
    // An empty method in the rule matches every method.
    if (!it->second.method.empty() && it->second.method != rq.method) continue;
    out = it->second;
    // out is copied before the erase. times counts down, and 0 means the rule never runs out: with
    // times 2, the first match leaves 1 and the second erases the rule.
    if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
    return true;
  }
  return false;
}

// Restores the sample database and drops the cached title and catalogue answers built from the old
// content. It also deletes uploaded files and forgets the last e-mail code and the count of failed
// code attempts.
void Server::resetState(bool keepSessions) {
  db_->resetToSample(demoHash_, keepSessions);
  titleCache_.clear();
  catalogueCache_.clear();
  // Uploaded pictures belong to the old content.
  if (GDir* d = g_dir_open((opts_.dataDir + "/uploads").c_str(), 0, nullptr)) {
    while (const char* n = g_dir_read_name(d)) g_remove((opts_.dataDir + "/uploads/" + n).c_str());
    g_dir_close(d);
  }
  lastEmailCode_.reset();
  failedCodeAttempts_ = 0;
}

// Appends the episode numbered max + 1 as a copy of the lowest-numbered one: same season,
// translation rows and uploads. With episodes 1 to 12, episode 13 is copied from 1. All steps
// share one transaction, so a throw leaves nothing written.
nlohmann::json Server::addEpisode(int64_t animeId) {
  titleJson(animeId);  // 404 for an unknown title
  int64_t number = 0;
  db_->transaction([&] {
    auto last = db_->prepare("SELECT MAX(number), MIN(number) FROM episodes WHERE anime_id = ?");
    last.bind(1, animeId);
    // MAX is NULL when the title has no episodes, which gives a 409 before any insert.
    if (!last.step() || last.isNull(0)) throw HttpError(409, "the title has no episode to copy");
    number = last.i64(0) + 1;
    const int64_t first = last.i64(1);
    auto ins = db_->prepare("INSERT INTO episodes (anime_id, number, season) "
                            "SELECT anime_id, ?, season FROM episodes WHERE anime_id = ? AND number = ?");
    ins.bind(1, number).bind(2, animeId).bind(3, first).run();
    // This is read straight after the episode insert, before the following inserts change the last
    // id.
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
    // MAX keeps a declared total that is already larger.
    auto total = db_->prepare("UPDATE titles SET episodes_total = MAX(episodes_total, ?) WHERE id = ?");
    total.bind(1, number).bind(2, animeId).run();
  });
  // The catalogue's kept answers (the title, its episode list) are out of date now.
  titleCache_.erase(animeId);
  catalogueCache_.clear();
  logLine("title " + std::to_string(animeId) + " has a new episode " + std::to_string(number));
  return {{"anime_id", animeId}, {"number", number}};
}

// Dispatches on the path after "/__test/", which is 8 characters. Only POST with a JSON content
// type is accepted, and an empty body counts as {}.
void Server::testControl(Request& rq, Done done) {
  if (rq.method != "POST") throw HttpError(405, "test controls take POST");
  // find(...) != 0 requires the header to start with the type, so "application/json;
  // charset=utf-8" passes.
  if (header(rq.msg, "Content-Type").find("application/json") != 0)
    throw HttpError(415, "test controls take application/json");
  json body = rq.body.empty() ? json::object() : json::parse(rq.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw HttpError(400, "body must be a JSON object");
  std::string name = rq.path.substr(8);

  // Normalizes the endpoint to the form ruleFor compares, so "/api/users/info/" becomes
  // "users/info". It then merges the rule into rules_ and sends the answer itself.
  auto ruleFromBody = [&](Rule r) {
    std::string ep = stringField(body, "endpoint", 300);
    while (!ep.empty() && ep.front() == '/') ep.erase(0, 1);
    if (startsWith(ep, "api/")) ep = ep.substr(4);
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    if (ep.empty()) throw HttpError(400, "endpoint is empty");
    if (body.contains("method")) r.method = stringField(body, "method", 10);
    // times is bounded from 1 to 1000000. Without it, the Rule's default value stays.
    if (body.contains("times")) r.times = static_cast<int>(intField(body, "times", 1, 1'000'000));
    // operator[] creates an empty slot for a new endpoint.
    Rule& slot = rules_[ep];
    // Rules for one endpoint combine: a delay can go with a failure.
    if (r.status) slot.status = r.status;
    if (r.delayMs) slot.delayMs = r.delayMs;
    if (r.malformed) slot.malformed = true;
    // method and times come from this body or the Rule defaults and replace what an earlier
    // control set for the endpoint.
    slot.method = r.method;
    slot.times = r.times;
    done(Response::json({{"ok", true}, {"endpoint", ep}}));
  };

  if (name == "fail") {
    Rule r;
    // The failure status is bounded from 400 to 599.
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
    // Resets the rules and the flags the other controls set. It leaves the request log, the
    // reports and the database untouched.
    rules_.clear();
    refuseEvents_ = false;
    offline_ = false;
    mediaDelayMs_ = 0;
    streamForm_.clear();
    // This restores the offer chosen in start: newer when an update package is configured.
    updateOffer_ = UpdateOffer{opts_.updatePackage.empty() ? "none" : "newer"};
    connectionOverride_.reset();
    done(Response::json({{"ok", true}}));
  } else if (name == "offline") {
    // Every request but these controls loses its connection unanswered, and
    // open event channels are cut, until turned off again.
    offline_ = body.contains("on") ? field(body, "on").get<bool>() : true;
    if (offline_) {
      // Connections are not removed here; the closed handler set in onWebsocket takes them out of
      // sockets_.
      for (auto* c : sockets_) {
        GIOStream* io = soup_websocket_connection_get_io_stream(c);
        // The socket is shut down in both directions before the stream is closed, so the peer sees
        // a dropped transport rather than a WebSocket close.
        if (GSocketConnection* sc = G_IS_SOCKET_CONNECTION(io) ? G_SOCKET_CONNECTION(io) : nullptr)
          g_socket_shutdown(g_socket_connection_get_socket(sc), TRUE, TRUE, nullptr);
        g_io_stream_close(io, nullptr, nullptr);
      }
    }
    logLine(offline_ ? "offline (test control)" : "online again (test control)");
    done(Response::json({{"ok", true}, {"offline", offline_}}));
  } else if (name == "media/delay") {
    // Each answer under /media/ waits this long (0 ends it), so a download lasts.
    mediaDelayMs_ = static_cast<int>(intField(body, "ms", 0, 600'000));
    done(Response::json({{"ok", true}, {"ms", mediaDelayMs_}}));
  } else if (name == "stream-form") {
    // The title's own 720p uploads play another form of the stream ("" for the usual one).
    int64_t anime = intField(body, "anime_id", 1, 1'000'000'000);
    std::string form = body.contains("form") ? stringField(body, "form", 10) : "";
    // Any other form value is refused with 400.
    if (form != "" && form != "fmp4" && form != "aes") throw HttpError(400, "form is fmp4, aes or empty");
    if (form.empty()) streamForm_.erase(anime);
    else streamForm_[anime] = form;
    done(Response::json({{"ok", true}, {"anime_id", anime}, {"form", form}}));
  } else if (name == "events/refuse") {
    // refuse defaults to true. Without a status, the one from an earlier call stays.
    refuseEvents_ = body.contains("refuse") ? field(body, "refuse").get<bool>() : true;
    if (body.contains("status")) refuseStatus_ = static_cast<int>(intField(body, "status", 400, 599));
    done(Response::json({{"ok", true}, {"refuse", refuseEvents_}}));
  } else if (name == "events/drop") {
    std::string mode = body.contains("mode") ? stringField(body, "mode", 10) : "abort";
    if (mode != "abort" && mode != "close" && mode != "error") throw HttpError(400, "mode is abort, close or error");
    // A close code is bounded from 1000 to 4999 and defaults to 1000.
    int code = body.contains("code") ? static_cast<int>(intField(body, "code", 1000, 4999)) : 1000;
    std::string reason = body.contains("reason") ? stringField(body, "reason", 120) : "";
    std::string onlyUser;
    if (body.contains("username")) {
      auto id = userIdByName(stringField(body, "username", 100));
      if (!id) throw HttpError(404, "no such user");
      onlyUser = *id;
    }
    // Targets are collected before any is acted on, so erasures made by the closed handler cannot
    // disturb iteration over sockets_.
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
    // The answer counts the targeted connections, not only those that closed.
    done(Response::json({{"ok", true}, {"dropped", targets.size()}}));
  } else if (name == "events/connections") {
    json list = json::array();
    for (auto* c : sockets_) {
      // There is one lookup per connection. An id with no user row is listed as "".
      auto q = db_->prepare("SELECT username FROM users WHERE id = ?");
      q.bind(1, socketUser_[c]);
      list.push_back(q.step() ? q.text(0) : "");
    }
    done(Response::json({{"count", list.size()}, {"usernames", list}}));
  } else if (name == "email-code") {
    if (!lastEmailCode_) throw HttpError(404, "no e-mail code was sent");
    // The given address is case-folded before it is compared with the stored one.
    if (body.contains("email") && caseFold(stringField(body, "email", 300)) != lastEmailCode_->first)
      throw HttpError(404, "no e-mail code was sent to that address last");
    done(Response::json({{"email", lastEmailCode_->first}, {"code", lastEmailCode_->second}}));
  } else if (name == "reset") {
    // Sessions are dropped unless keep_sessions is true.
    bool keep = body.contains("keep_sessions") && field(body, "keep_sessions").get<bool>();
    resetState(keep);
    logLine("database reset to the sample content");
    done(Response::json({{"ok", true}}));
  } else if (name == "expire-tokens") {
    std::string kind = body.contains("kind") ? stringField(body, "kind", 10) : "access";
    if (kind != "access" && kind != "refresh" && kind != "all") throw HttpError(400, "kind is access, refresh or all");
    // WHERE 1 = 1 lets each optional filter be appended as " AND ...". Parameters are bound in the
    // order they were appended, with i counting.
    std::string sql = "UPDATE tokens SET expires_at = ? WHERE 1 = 1";
    if (kind != "all") sql += " AND kind = ?";
    if (body.contains("username")) sql += " AND user_id = (SELECT id FROM users WHERE username = ?)";
    auto q = db_->prepare(sql);
    int i = 1;
    // One second before now makes the chosen tokens already expired.
    q.bind(i++, nowSeconds() - 1);
    if (kind != "all") q.bind(i++, kind);
    if (body.contains("username")) q.bind(i++, stringField(body, "username", 100));
    q.run();
    // changes() counts the updated rows, so an unknown username gives 0.
    done(Response::json({{"ok", true}, {"expired", db_->changes()}}));
  } else if (name == "connection") {
    // Default values come first, and any ip, country or city in the body replaces its default.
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
    done(Response::json(addEpisode(intField(body, "anime_id", 1, 1'000'000'000))));
  } else if (name == "requests") {
    json list = json::array();
    for (const auto& l : requestLog_)
      list.push_back({{"method", l.method}, {"path", l.path}, {"query", l.query}, {"status", l.status}, {"at", l.at}});
    // The log is copied into the answer before it is cleared.
    if (body.contains("clear") && field(body, "clear").get<bool>()) requestLog_.clear();
    done(Response::json(list));
  } else {
    throw HttpError(404, "unknown test control");
  }
}

// Stores error reports sent by clients. A bearer token is optional, so anonymous reports are kept
// too.
std::vector<ApiRoute> Server::reportRoutes() {
  return {
      {{"reports", "catch"},
       "POST",
       [this](Request& rq, Done done) {
        json b = parseJsonBody(rq);
        std::string classification = stringField(b, "classification", 200);
        std::string error;
        const json& e = field(b, "error");
        if (e.is_string()) {
          error = e.get<std::string>();
        } else if (e.is_array()) {
          for (const auto& piece : e) {
            if (!piece.is_string()) throw HttpError(400, "error must be a text or a list of texts");
            // List pieces are joined with "; ": ["a","b"] becomes "a; b", and an empty list gives
            // "".
            error += (error.empty() ? "" : "; ") + piece.get<std::string>();
          }
        } else {
          throw HttpError(400, "error must be a text or a list of texts");
        }
        // The limit is checked on the joined text: 8192 bytes.
        if (error.size() > 8192) throw HttpError(400, "error too long");
        // With no valid bearer token, the report is stored without a user.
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
       }},
  };
}

}  // namespace velmora
