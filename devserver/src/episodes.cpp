// Episodes and their video sources: the episode list, the service's own
// uploads, the secondary and Kodik sources, and the embedded player page.
#include <gio/gio.h>

#include "sample.hpp"
#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// The number of sample streams that episode numbers are wrapped onto.
constexpr int kStreams = kSampleStreams;

}  // namespace

// Maps any episode number n onto one of kStreams sample playlists: k = ((n − 1) mod kStreams) + 1.
// Episode 1 gives e1, and episode kStreams + 1 wraps back to e1; numbers below 1 are treated as 1.
// variant picks the playlist file, and a non-empty tag is appended as ?from=tag.
std::string Server::streamUrl(int64_t episodeNumber, int variant, const std::string& tag) const {
  int64_t k = ((std::max<int64_t>(episodeNumber, 1) - 1) % kStreams) + 1;
  std::string u = origin() + "/media/hls/e" + std::to_string(k) + "/" + std::to_string(variant) + ".m3u8";
  if (!tag.empty()) u += "?from=" + tag;
  return u;
}

std::vector<ApiRoute> Server::episodeRoutes() {
  return {
      {{"episodes", "anime", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        int64_t id = pathInt(s[2]);
        // Called only for its 404; the JSON is discarded but stays cached.
        titleJson(id);  // 404 for an unknown title
        json list = json::array();
        auto q = db_->prepare("SELECT id, number, season FROM episodes WHERE anime_id = ? ORDER BY number");
        q.bind(1, id);
        while (q.step()) {
          int64_t epId = q.i64(0), number = q.i64(1);
          json trs = json::array();
          // Prepared inside the loop: each iteration borrows the cached statement, and its
          // destructor resets it for the next episode. Its SQL differs from q's, so the outer
          // query keeps its position.
          auto t = db_->prepare(
              "SELECT t.id, t.title, t.note FROM episode_translations et JOIN translations t ON t.id = et.translation_id "
              "WHERE et.episode_id = ? ORDER BY et.position");
          t.bind(1, epId);
          while (t.step()) trs.push_back({{"translation", {{"id", t.i64(0)}, {"title", t.text(1)}, {"note", t.text(2)}}}});
          // The same wrap as streamUrl, but without the lower clamp; it picks the still image for
          // the episode.
          int64_t k = ((number - 1) % kStreams) + 1;
          list.push_back({{"ID", epId},
                          {"number", number},
                          {"season", q.i64(2)},
                          {"picture", origin() + "/media/stills/e" + std::to_string(k) + ".jpg"},
                          {"anime_id", id},
                          {"translations", trs}});
        }
        return done(Response::json(list));
       }},
      {{"kodik", "velmora", "list", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        // No title check is made, so an unknown id yields [].
        int64_t id = pathInt(s[3]);
        json list = json::array();
        auto q = db_->prepare(
            "SELECT t.title, u.number, u.quality FROM uploads u JOIN translations t ON t.id = u.translation_id "
            "WHERE u.anime_id = ? ORDER BY u.number, u.id");
        q.bind(1, id);
        while (q.step())
          list.push_back({{"translation", q.text(0)}, {"episode", q.i64(1)}, {"anime_id", id}, {"quality", q.i64(2)}});
        return done(Response::json(list));
       }},
      {{"kodik", "additional", "*", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        int64_t id = pathInt(s[2]), number = pathInt(s[3]);
        const std::string* translation = queryValue(rq, "translation");
        if (!translation) throw HttpError(400, "missing query value: translation");
        const std::string* alt = queryValue(rq, "alt");
        // Only the exact text "true" selects the alt connection.
        bool altConn = alt && *alt == "true";
        json list = json::array();
        auto q = db_->prepare(
            "SELECT u.id, u.quality, u.kind, u.variant, u.uploader, u.with_translation, t.title FROM uploads u "
            "JOIN translations t ON t.id = u.translation_id WHERE u.anime_id = ? AND u.number = ? AND t.title = ? "
            "ORDER BY u.quality DESC, u.id");
        q.bind(1, id).bind(2, number).bind(3, *translation);
        while (q.step()) {
          std::string kind = q.text(2);
          // only_auth rows send the literal "only_auth" as src, and mp4 rows all share one sample
          // file. Every other row (hls, per the schema CHECK) uses streamUrl with the row's
          // variant, tagged "alt" on the alt connection.
          std::string src = kind == "only_auth" ? "only_auth"
                            : kind == "mp4"     ? origin() + "/media/mp4/sample.mp4"
                                                : streamUrl(number, static_cast<int>(q.i64(3)), altConn ? "alt" : "");
          auto form = streamForm_.find(id);
          // For a title with an entry in streamForm_, an hls upload whose variant is 720 on the
          // normal connection is sent to that entry's 720 playlist instead. The alt connection
          // keeps the generic stream.
          if (kind == "hls" && q.i64(3) == 720 && !altConn && form != streamForm_.end())
            src = origin() + "/media/hls/" + form->second + "/720.m3u8";
          json r = {{"id", q.i64(0)},
                    {"quality", q.i64(1)},
                    {"src", src},
                    {"uploader", q.text(4)},
                    {"anime_id", id},
                    {"episode", number}};
          // A with_translation of 0 leaves the translation key out of the item.
          if (q.i64(5)) r["translation"] = q.text(6);
          list.push_back(r);
        }
        return done(Response::json(list));
       }},
      {{"videos", "sources", "*", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        int64_t id = pathInt(s[2]), number = pathInt(s[3]);
        const std::string* translation = queryValue(rq, "translation");
        const std::string* source = queryValue(rq, "source");
        const std::string* ip = queryValue(rq, "ip");
        if (!translation || !source || !ip || !queryValue(rq, "rnd"))
          throw HttpError(400, "translation, source, ip and rnd are needed");
        // rnd must be present and pass queryInt's range check; its value is not used afterwards.
        queryInt(rq, "rnd", 0, 0, 999);
        // GIO returns null for a string that is not an IPv4 or IPv6 address. The object is
        // released at once, since only validity matters.
        if (GInetAddress* a = g_inet_address_new_from_string(ip->c_str())) g_object_unref(a);
        else throw HttpError(400, "ip is not an address");
        bool kodik = *source == "kodik";
        // "kodik" must match exactly, while the secondary source is compared case-folded against
        // the configured name.
        bool secondary = caseFold(*source) == caseFold(opts_.secondarySource);
        if (!kodik && !secondary) throw HttpError(400, "unknown source");
        json list = json::array();
        auto q = db_->prepare(
            "SELECT 1 FROM episodes e JOIN episode_translations et ON et.episode_id = e.id JOIN translations t ON t.id = "
            "et.translation_id WHERE e.anime_id = ? AND e.number = ? AND t.title = ?");
        q.bind(1, id).bind(2, number).bind(3, *translation);
        // has is true only when the episode lists that translation in episode_translations.
        // Otherwise the response is an empty list with status 200.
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
       }},
      {{"videos", "kodiklink", "*"},
       "GET",
       [this](Request& rq, Done done) {
        const auto& s = rq.seg;
        int64_t id = pathInt(s[2]);
        titleJson(id);
        // The body is a JSON string holding the embed URL, sent after the 404 check on the title.
        return done(Response::json(origin() + "/embed/kodik/" + std::to_string(id)));
       }},
  };
}

Response Server::embedPage(const Request&, int64_t animeId) {
  // The shown name falls back to english when russian is NULL.
  auto q = db_->prepare("SELECT COALESCE(russian, english), episodes_total FROM titles WHERE id = ?");
  q.bind(1, animeId);
  if (!q.step()) throw HttpError(404, "no such title");
  std::string name = q.text(0);
  int64_t episodes = q.i64(1);
  json translations = json::array();
  // Translation choices come from episode 1 only, and the player offers them for every episode.
  auto t = db_->prepare(
      "SELECT DISTINCT t.title FROM episodes e JOIN episode_translations et ON et.episode_id = e.id JOIN translations t "
      "ON t.id = et.translation_id WHERE e.anime_id = ? AND e.number = 1 ORDER BY et.position");
  t.bind(1, animeId);
  while (t.step()) translations.push_back(t.text(0));
  // A title with no episode-1 translations still gets one selectable entry.
  if (translations.empty()) translations.push_back("Русский");
  // The data goes into a script as JSON; "<" is escaped so it can't end the script element.
  std::string data = json({{"episodes", episodes}, {"translations", translations}}).dump();
  std::string safe;
  for (char c : data) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  // The name goes through htmlEscape in both the title and the bar. The script fills the episode
  // select with 1..D.episodes and the translation select, then posts messages to the embedding
  // page: time updates, finite durations, and the current episode and translation on the first
  // metadata load and on each select change. Changing the episode only rewinds the same sample
  // video to 0.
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
  // no-store means each open rebuilds the page from the current database.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace velmora
