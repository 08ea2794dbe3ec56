// The catalogue: title records, the filtered lists and search.
#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

// Builds a title's JSON once and then serves it from titleCache_, returning a reference into that
// cache. An unknown id throws HttpError 404 before anything is cached, so a failed lookup leaves
// the cache unchanged.
const std::string& Server::titleJson(int64_t id) {
  auto it = titleCache_.find(id);
  if (it != titleCache_.end()) return it->second;
  auto q = db_->prepare(
      "SELECT russian, english, japanese, has_horizontal, uhd, score, rating, description, genres, season, kind, "
      "status, in_rotate, banned, episodes_total FROM titles WHERE id = ?");
  q.bind(1, id);
  if (!q.step()) throw HttpError(404, "no such title");
  json titles = {{"english", q.text(1)}, {"japanese", q.text(2)}};
  // russian is the only nullable name column, so a NULL leaves the key out rather than storing
  // null. english and japanese are NOT NULL and are always present.
  if (!q.isNull(0)) titles["russian"] = q.text(0);
  std::string o = origin();
  // score is rounded to one decimal: 8.46 → 84.6 → 85 → 8.5. horizontal_poster is an empty string
  // when has_horizontal is 0. genres holds JSON text and is parsed so it nests as a value;
  // malformed text makes json::parse throw.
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
  // The dumped text is what gets cached, so later calls skip both the query and the serialisation.
  return titleCache_.emplace(id, t.dump()).first->second;
}

// Joins titleJson output for each row of q, whose column 0 must be a title id. Both callers select
// id from titles.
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

std::vector<ApiRoute> Server::catalogueRoutes() {
  return {
      {{"anime", "filter"},
       "GET",
       [this](Request& rq, Done done) {
        int64_t size = queryInt(rq, "size", 15, 1, 100);
        int64_t page = queryInt(rq, "page", 0, 0, 100000);
        // "WHERE 1 = 1" lets each optional filter be appended uniformly as " AND …".
        std::string sql = "SELECT id FROM titles WHERE 1 = 1";
        auto inRotate = queryBool(rq, "in_rotate");
        auto uhd = queryBool(rq, "uhd");
        auto scoreStart = queryNumber(rq, "score_start");
        auto scoreEnd = queryNumber(rq, "score_end");
        const std::string* status = queryValue(rq, "status");
        const std::string* kind = queryValue(rq, "kind");
        // Each combination of filters yields different SQL text, so Db::prepare caches a separate
        // statement for each combination.
        if (inRotate) sql += " AND in_rotate = :rot";
        if (uhd) sql += " AND uhd = :uhd";
        if (scoreStart) sql += " AND score >= :ss";
        if (scoreEnd) sql += " AND score <= :se";
        if (status) sql += " AND status = :st";
        if (kind) sql += " AND kind = :kd";
        sql += " ORDER BY score DESC, id LIMIT :lim OFFSET :off";
        auto q = db_->prepare(sql);
        // SQLite numbers named parameters in order of first appearance, so binding by a running
        // index works only while the bind order matches the append order. For example, with only
        // uhd and kind given: :uhd=1, :kd=2, :lim=3, :off=4.
        int i = 1;
        if (inRotate) q.bind(i++, *inRotate ? 1 : 0);
        if (uhd) q.bind(i++, *uhd ? 1 : 0);
        if (scoreStart) q.bind(i++, *scoreStart);
        if (scoreEnd) q.bind(i++, *scoreEnd);
        if (status) q.bind(i++, *status);
        if (kind) q.bind(i++, *kind);
        q.bind(i, size);
        // page is zero-based: page 2 with size 15 skips 30 rows. The id tiebreak in ORDER BY keeps
        // equal scores in a fixed order across pages.
        q.bind(i + 1, page * size);
        return done(Response::raw(titleList(q)));
       }},
      {{"anime", "ids"},
       "GET",
       [this](Request& rq, Done done) {
        const std::string* ids = queryValue(rq, "ids");
        if (!ids) throw HttpError(400, "missing query value: ids");
        std::vector<int64_t> list;
        // Splits on ','. An empty value yields an empty list and "[]". Duplicates keep their first
        // position only: "5,3,5" → [5,3].
        if (!ids->empty()) {
          size_t start = 0;
          while (start <= ids->size()) {
            size_t c = ids->find(',', start);
            std::string piece = ids->substr(start, c == std::string::npos ? std::string::npos : c - start);
            auto v = parseInt(piece);
            if (!v || *v <= 0) throw HttpError(400, "ids must be whole numbers joined by ','");
            if (std::find(list.begin(), list.end(), *v) == list.end()) list.push_back(*v);
            // Checked after each insert, so the 101st distinct id fails, while repeats of ids
            // already listed don't count.
            if (list.size() > 100) throw HttpError(400, "at most 100 ids");
            if (c == std::string::npos) break;
            start = c + 1;
          }
        }
        // In the order asked for; unknown ids are left out.
        std::string out = "[";
        bool first = true;
        for (int64_t id : list) {
          // The HttpError that titleJson throws for an unknown id is swallowed, so that id is
          // skipped.
          try {
            const std::string& t = titleJson(id);
            if (!first) out += ",";
            first = false;
            out += t;
          } catch (const HttpError&) {
          }
        }
        return done(Response::raw(out + "]"));
       }},
      {{"anime", "search"},
       "GET",
       [this](Request& rq, Done done) {
        const std::string* keyword = queryValue(rq, "keyword");
        if (!keyword) throw HttpError(400, "missing query value: keyword");
        if (keyword->size() > 200) throw HttpError(400, "keyword too long");
        int64_t limit = queryInt(rq, "limit", 10, 1, 50);
        int64_t page = queryInt(rq, "page", 0, 0, 100000);
        // The keyword is folded with the same caseFold that backs the casefold SQL function, so
        // both sides compare in the same form.
        std::string k = caseFold(*keyword);
        // instr with an empty needle returns 1 in SQLite, so an empty folded keyword would match
        // every title. An empty list is returned instead.
        if (k.empty()) return done(Response::raw("[]"));
        // The keyword is taken whole, as a plain piece of text (no patterns).
        auto q = db_->prepare(
            "SELECT id FROM titles WHERE instr(casefold(COALESCE(russian, '')), ?1) > 0 OR instr(casefold(english), ?1) > 0 "
            "OR instr(casefold(japanese), ?1) > 0 ORDER BY score DESC, id LIMIT ?2 OFFSET ?3");
        // ?1 is used three times but bound once. COALESCE turns a NULL russian into '' so instr
        // sees text.
        q.bind(1, k).bind(2, limit).bind(3, page * limit);
        return done(Response::raw(titleList(q)));
       }},
  };
}

}  // namespace velmora
