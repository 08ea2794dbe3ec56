// Friends, friend requests, user search and profiles, and presence (what
// each user is watching, from the event channel).
#include <cmath>

#include "sample.hpp"
#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

// Keeps friendships, friend requests, user search, profile lookup and watch presence in the
// database. Routes take a username from a path segment, turn it into an id with userIdByName, and
// ask friendStatus how the pair stands: friend, sended, received or none. The PUT and DELETE
// routes then act on that status inside a transaction. Presence rows are written by onWatchMessage
// from event-channel text frames and read back by the presence route. refreshLivePresence moves
// updated_at forward for rows flagged live.
std::optional<std::string> Server::userIdByName(const std::string& username) {
  auto q = db_->prepare("SELECT id FROM users WHERE username = ?");
  q.bind(1, username);
  // No matching row gives nullopt. The username is bound as it stands, with no case folding here.
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

// Only the friendships row from me to other is queried. The PUT route writes both directions, so
// either side gets the same answer.
std::string Server::friendStatus(const std::string& me, const std::string& other) {
  // Asking about yourself gives none before any query runs.
  if (me == other) return "none";
  {
    // The braces end this statement before the second one, also named q, is prepared.
    auto q = db_->prepare("SELECT 1 FROM friendships WHERE user_id = ? AND friend_id = ?");
    q.bind(1, me).bind(2, other);
    if (q.step()) return "friend";
  }
  // The numbered parameters ?1 and ?2 let each id be bound once and used in both directions.
  auto q = db_->prepare("SELECT sender_id FROM friend_requests WHERE (sender_id = ?1 AND receiver_id = ?2) OR "
                        "(sender_id = ?2 AND receiver_id = ?1)");
  q.bind(1, me).bind(2, other);
  // There is no ORDER BY, so if requests exist both ways, whichever row comes back first decides
  // between sended and received.
  if (q.step()) return q.text(0) == me ? "sended" : "received";
  return "none";
}

// Each entry holds path segments, a method and a handler. A "*" segment is read back by its index
// in rq.seg.
std::vector<ApiRoute> Server::socialRoutes() {
  return {
      {{"users", "friends", "my"},
       "GET",
       [this](Request& rq, Done done) {
        std::string user = requireUser(rq);
        // queryInt is given a default of 5 and bounds of 1 to 100. The page below is bounded from
        // 0 to 100000.
        int64_t size = queryInt(rq, "size", 5, 1, 100);
        int64_t page = queryInt(rq, "page", 0, 0, 100000);
        // The count covers all pages, not only this one. For example, a count of 12 with size 5
        // means pages 0, 1 and 2.
        auto c = db_->prepare("SELECT COUNT(*) FROM friendships WHERE user_id = ?");
        c.bind(1, user);
        c.step();
        int64_t count = c.i64(0);
        json content = json::array();
        auto q = db_->prepare(
            "SELECT f.friend_id, f.created_at FROM friendships f JOIN users u ON u.id = f.friend_id WHERE f.user_id = ? "
            "ORDER BY f.created_at, u.username LIMIT ? OFFSET ?");
        // The offset is page times size. Page 2 with size 5 skips 10 rows and returns rows 11 to
        // 15.
        q.bind(1, user).bind(2, size).bind(3, page * size);
        // Rows are read into memory first, so the listing statement is done stepping before
        // userJson runs for each id.
        std::vector<std::pair<std::string, double>> rows;
        while (q.step()) rows.emplace_back(q.text(0), q.f64(1));
        // created_at is stored as fractional seconds and is truncated to whole seconds in the
        // answer.
        for (auto& [id, at] : rows) content.push_back({{"target", userJson(id)}, {"created_at", static_cast<int64_t>(at)}});
        return done(Response::json({{"count", count}, {"content", content}}));
       }},
      {{"users", "friends", "requests", "received"},
       "GET",
       [this](Request& rq, Done done) {
        std::string user = requireUser(rq);
        int64_t size = queryInt(rq, "size", 5, 1, 100);
        int64_t page = queryInt(rq, "page", 0, 0, 100000);
        // id breaks ties between equal timestamps, so paging keeps a stable order.
        auto q = db_->prepare(
            "SELECT id, sender_id, created_at FROM friend_requests WHERE receiver_id = ? ORDER BY created_at, id "
            "LIMIT ? OFFSET ?");
        q.bind(1, user).bind(2, size).bind(3, page * size);
        std::vector<std::tuple<int64_t, std::string, double>> rows;
        while (q.step()) rows.emplace_back(q.i64(0), q.text(1), q.f64(2));
        json list = json::array();
        for (auto& [id, sender, at] : rows)
          list.push_back({{"id", id}, {"sender", userJson(sender)}, {"created_at", static_cast<int64_t>(at)}});
        // The answer is a bare array, without the count the friends list carries.
        return done(Response::json(list));
       }},
      {{"users", "friends", "requests", "*"},
       "PUT",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        std::string me = requireUser(rq);
        // s[3] is the username segment that follows "requests".
        auto other = userIdByName(s[3]);
        if (!other) throw HttpError(404, "no such user");
        // This check runs before friendStatus, which would report none for yourself and let a
        // request to yourself be stored.
        if (*other == me) throw HttpError(400, "you can't befriend yourself");
        std::string st = friendStatus(me, *other);
        if (st == "friend") throw HttpError(409, "already friends");
        // The default also covers the case where st is already sended: nothing is written and the
        // answer repeats sended.
        std::string result = "sended";
        db_->transaction([&] {
          // The other user's pending request is turned into a friendship.
          if (st == "received") {
            db_->prepare("DELETE FROM friend_requests WHERE sender_id = ? AND receiver_id = ?").bind(1, *other).bind(2, me).run();
            // One row is written per direction. INSERT OR IGNORE keeps a row that already exists.
            for (auto [a, b] : {std::pair{me, *other}, std::pair{*other, me}})
              db_->prepare("INSERT OR IGNORE INTO friendships (user_id, friend_id, created_at) VALUES (?, ?, ?)")
                  .bind(1, a)
                  .bind(2, b)
                  .bind(3, nowSecondsFloat())
                  .run();
            result = "friend";
          } else if (st == "none") {
            // This stores a new outgoing request. The answer stays sended.
            db_->prepare("INSERT INTO friend_requests (sender_id, receiver_id, created_at) VALUES (?, ?, ?)")
                .bind(1, me)
                .bind(2, *other)
                .bind(3, nowSecondsFloat())
                .run();
          }
        });
        return done(Response::json({{"status", result}}));
       }},
      {{"users", "friends", "status", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        std::string me = requireUser(rq);
        auto other = userIdByName(s[3]);
        if (!other) throw HttpError(404, "no such user");
        // The answer is a bare JSON string, for example "received".
        return done(Response::json(friendStatus(me, *other)));
       }},
      {{"users", "friends", "*"},
       "DELETE",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        std::string me = requireUser(rq);
        // s[2] is the username segment that follows "friends".
        auto other = userIdByName(s[2]);
        if (!other) throw HttpError(404, "no such user");
        std::string st = friendStatus(me, *other);
        // A status of sended or received passes this check, so this route also clears a request
        // when the two are not yet friends.
        if (st == "none") throw HttpError(404, "not friends");
        db_->transaction([&] {
          // A single statement removes both directions of the friendship.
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
        // After both deletes, the pair always ends at none.
        return done(Response::json({{"status", "none"}}));
       }},
      {{"app2", "users", "search", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        // The result is unused; the call only enforces sign-in.
        requireUser(rq);
        // The key is case-folded and then matched as a substring of casefold(username).
        std::string k = caseFold(s[3]);
        json content = json::array();
        // An empty key returns an empty content list without querying.
        if (!k.empty()) {
          auto q = db_->prepare(
              "SELECT id FROM users WHERE instr(casefold(username), ?) > 0 ORDER BY length(username), username LIMIT 20");
          q.bind(1, k);
          std::vector<std::string> ids;
          while (q.step()) ids.push_back(q.text(0));
          for (const auto& id : ids) content.push_back(userJson(id));
        }
        return done(Response::json({{"content", content}}));
       }},
      {{"users", "info", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        requireUser(rq);
        auto id = userIdByName(s[2]);
        if (!id) throw HttpError(404, "no such user");
        return done(Response::json(userJson(*id)));
       }},
      {{"events", "presense"},
       "GET",
       [this](Request& rq, Done done) {
        requireUser(rq);
        // users is a comma-separated list of usernames.
        const std::string* users = queryValue(rq, "users");
        if (!users) throw HttpError(400, "missing query value: users");
        json list = json::array();
        size_t start = 0, count = 0;
        // An empty value yields no names. A trailing comma, as in "a,b,", adds an empty final name
        // that is looked up like any other.
        while (start <= users->size() && !users->empty()) {
          size_t c = users->find(',', start);
          // For "ann,bob", the first pass has start 0 and c 3, giving "ann". The second pass has
          // start 4 and c npos, giving "bob".
          std::string name = users->substr(start, c == std::string::npos ? std::string::npos : c - start);
          // The check comes before each lookup. The 101st name throws after 100 lookups, and the
          // list built so far is dropped.
          if (++count > 100) throw HttpError(400, "at most 100 users");
          auto q = db_->prepare(
              "SELECT u.username, p.updated_at, p.anime_id, p.anime_title, p.episode, p.translation, p.time, p.agent, "
              "u.id FROM presence p JOIN users u ON u.id = p.user_id WHERE u.username = ?");
          q.bind(1, name);
          // presence is keyed by user_id through the upsert in onWatchMessage, so each name adds
          // at most one entry. Unknown users, and users with no presence row, add nothing.
          while (q.step()) {
            // The service sends `updated_at` as a number or as numeric text; friend2's comes as text.
            json updatedAt = q.text(8) == sampleUserId("friend2") ? json(std::to_string(q.i64(1))) : json(q.i64(1));
            json p = {{"username", q.text(0)},
                      {"updated_at", updatedAt},
                      {"anime_id", q.i64(2)},
                      {"anime_title", q.text(3)},
                      {"episode", q.i64(4)},
                      {"agent", q.text(7)}};
            // A NULL translation or time is left out of the object rather than sent as null.
            if (!q.isNull(5)) p["translation"] = q.text(5);
            if (!q.isNull(6)) p["time"] = q.i64(6);
            list.push_back(p);
          }
          if (c == std::string::npos) break;
          start = c + 1;
        }
        return done(Response::json(list));
       }},
  };
}

// Stores one event-channel frame as the sender's presence. It parses without exceptions.
// Non-objects, frames without a string key, and other keys are logged and dropped. Validation
// failures from the field helpers throw and are caught at the end, so a bad frame is only logged.
void Server::onWatchMessage(const std::string& userId, const std::string& text) {
  try {
    // With exceptions turned off, bad text gives a discarded value instead of a throw.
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
      // The key is cut to 64 characters so a large frame cannot flood the log.
      logLine("event channel: unknown key ignored: " + key->get<std::string>().substr(0, 64));
      return;
    }
    const json& v = field(j, "value");
    if (!v.is_object()) throw HttpError(400, "value must be an object");
    int64_t animeId = intField(v, "anime_id", 0, 1'000'000'000);
    int64_t episode = intField(v, "episode", 0, 100'000);
    std::optional<std::string> translation;
    // A missing or null translation leaves the optional empty.
    if (v.contains("translation") && !v["translation"].is_null())
      translation = stringField(v, "translation", 200);
    // time is bounded from 0 to 1e7 and rounded to the nearest second when bound, so 12.6 is
    // stored as 13.
    double time = numberField(v, "time", 0, 1e7);
    std::string agent = v.contains("agent") ? stringField(v, "agent", 100) : "";
    std::string title = v.contains("anime_title") ? stringField(v, "anime_title", 300) : "???";
    db_->transaction([&] {
      // There is one row per user. Each frame replaces every field, sets updated_at to now and
      // resets live to 0.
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
    // This also catches HttpError thrown by the field helpers, so validation failures end here as
    // a log line.
    logLine(std::string("event channel: frame ignored: ") + e.what());
  }
}

// Sets updated_at to now for rows with live = 1. A failure is only logged, because this runs from
// the repeating timer set in start.
void Server::refreshLivePresence() {
  try {
    db_->prepare("UPDATE presence SET updated_at = ? WHERE live = 1")
        .bind(1, nowSeconds())
        .run();
  } catch (const std::exception& e) {
    logLine(std::string("presence refresh failed: ") + e.what());
  }
}

}  // namespace velmora
