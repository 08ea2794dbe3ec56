// Watching: saved positions and the opening and ending skips.
#include <cmath>

#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

// Each route pairs path segments ("*" matches any one segment) and a method with a handler; the
// handlers raise errors by throwing and pass success answers to done.
std::vector<ApiRoute> Server::watchRoutes() {
  return {
      {{"episodes", "saves", "anime", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        std::string user = requireUser(rq);
        // s[3] is the anime id in "episodes/saves/anime/<id>".
        int64_t id = pathInt(s[3]);
        // Page size defaults to 10 and must be between 1 and 100.
        int64_t size = queryInt(rq, "size", 10, 1, 100);
        json list = json::array();
        auto q = db_->prepare(
            "SELECT number, translation, time, duration, updated_at FROM saves WHERE user_id = ? AND anime_id = ? "
            "ORDER BY updated_at DESC LIMIT ?");
        q.bind(1, user).bind(2, id).bind(3, size);
        while (q.step()) {
          // updated_at is stored with fractions and cut to whole seconds here; duration is null
          // when the save had none.
          json sv = {{"episode", {{"anime_id", id}, {"number", q.i64(0)}}},
                     {"translation", q.text(1)},
                     {"time", q.i64(2)},
                     {"duration", q.isNull(3) ? json(nullptr) : json(q.i64(3))},
                     {"updated_at", static_cast<int64_t>(q.f64(4))}};
          list.push_back(sv);
        }
        return done(Response::json(list));
       }},
      {{"episodes", "saves", "recently"},
       "GET",
       [this](Request& rq, Done done) {
        std::string user = requireUser(rq);
        json list = json::array();
        auto q = db_->prepare(
            "SELECT anime_id FROM saves WHERE user_id = ? GROUP BY anime_id ORDER BY MAX(updated_at) DESC LIMIT 100");
        q.bind(1, user);
        while (q.step()) list.push_back(q.i64(0));
        return done(Response::json(list));
       }},
      {{"episodes", "saves", "save"},
       "POST",
       [this](Request& rq, Done done) {
        std::string user = requireUser(rq);
        json b = parseJsonBody(rq);
        int64_t animeId = intField(b, "anime_id", 1, 1'000'000'000);
        int64_t number = intField(b, "number", 1, 100'000);
        std::string translation = stringField(b, "translation", 200);
        double time = numberField(b, "time", 0, 1e7);
        std::optional<int64_t> duration;
        // A missing or JSON-null duration is stored as NULL; any other value is rounded to whole
        // seconds.
        if (b.contains("duration") && !b["duration"].is_null()) duration = std::llround(numberField(b, "duration", 0, 1e7));
        {
          // The episode must exist, so the answer is 404 before anything is written.
          auto q = db_->prepare("SELECT 1 FROM episodes WHERE anime_id = ? AND number = ?");
          q.bind(1, animeId).bind(2, number);
          if (!q.step()) throw HttpError(404, "no such episode");
        }
        db_->transaction([&] {
          // Upsert keyed on user, anime and episode number: saving the same episode again
          // overwrites the earlier save.
          auto q = db_->prepare(
              "INSERT INTO saves (user_id, anime_id, number, translation, time, duration, updated_at) VALUES (?, ?, ?, ?, "
              "?, ?, ?) ON CONFLICT(user_id, anime_id, number) DO UPDATE SET translation = excluded.translation, time = "
              "excluded.time, duration = excluded.duration, updated_at = excluded.updated_at");
          // The time is rounded to whole seconds, so 12.6 is stored as 13.
          q.bind(1, user).bind(2, animeId).bind(3, number).bind(4, translation).bind(5, static_cast<int64_t>(std::llround(time)));
          if (duration) q.bind(6, *duration);
          else q.bindNull(6);
          // Fractional seconds keep two saves made within one second in order.
          q.bind(7, nowSecondsFloat()).run();
        });
        return done(Response::json({{"ok", true}}));
       }},
      {{"skips", "find", "*", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        // Path form is "skips/find/<anime>/<number>".
        int64_t id = pathInt(s[2]), number = pathInt(s[3]);
        json list = json::array();
        // Ordered by start time, with the id breaking ties between skips that start together.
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
       }},
  };
}

}  // namespace velmora
