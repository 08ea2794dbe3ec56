// Routing: which part of the service answers a path. The API's endpoints are
// listed by resource, each in its own file beside its handlers; this table
// joins them.
#include "request_util.hpp"

namespace velmora {

void Server::route(Request& rq, Done done) {
  const std::string& p = rq.path;
  if (startsWith(p, "/api/")) {
    auto parts = splitPath(std::string_view(p).substr(5));
    if (!parts.empty() && parts.back().empty()) parts.pop_back();  // "reports/catch/"
    for (const auto& s : parts) {
      auto d = decodeSegment(s);
      if (!d) throw HttpError(400, "malformed path");
      rq.seg.push_back(*d);
    }
    api(rq, done);
  } else if (startsWith(p, "/media/")) {
    auto answer = [this](Request& r, Done d) { d(media(r, splitPath(std::string_view(r.path).substr(7)), false)); };
    if (mediaDelayMs_ > 0) later(mediaDelayMs_, rq, done, answer);
    else answer(rq, done);
  } else if (startsWith(p, "/proxy/")) {
    done(proxy(rq));
  } else if (startsWith(p, "/auth/")) {
    authPages(rq, done);
  } else if (startsWith(p, "/__test/")) {
    if (!opts_.testControls) throw HttpError(404, "not found");
    testControl(rq, done);
  } else if (startsWith(p, "/embed/kodik/")) {
    auto id = parseInt(std::string_view(p).substr(13));
    if (!id || *id <= 0) throw HttpError(404, "not found");
    done(embedPage(rq, *id));
  } else if (startsWith(p, "/anime/")) {
    auto id = parseInt(std::string_view(p).substr(7));
    if (!id || *id <= 0) throw HttpError(404, "not found");
    done(shortSitePage(*id));
  } else if (p == "/" || p == "/index.html") {
    done(indexPage());
  } else {
    throw HttpError(404, "not found");
  }
}

std::vector<ApiRoute> Server::apiRoutes() {
  std::vector<ApiRoute> all;
  for (auto part : {accountRoutes(), catalogueRoutes(), episodeRoutes(), watchRoutes(), socialRoutes(), mediaRoutes(),
                    reportRoutes()})
    for (auto& r : part) all.push_back(std::move(r));
  return all;
}

namespace {

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& seg) {
  if (pattern.size() != seg.size()) return false;
  for (size_t i = 0; i < seg.size(); ++i)
    if (pattern[i] != "*" && pattern[i] != seg[i]) return false;
  return true;
}

}  // namespace

void Server::apiRoute(Request& rq, Done done) {
  // The catalogue doesn't change while the service runs (only a reset replaces
  // it), so its answers are kept and served again as they are.
  const bool cacheable = (rq.method == "GET" || rq.method == "HEAD") && !rq.seg.empty() &&
                         (rq.seg[0] == "anime" || (rq.seg.size() == 3 && rq.seg[0] == "episodes" && rq.seg[1] == "anime"));
  if (cacheable) {
    std::string key = rq.path + "?" + rq.rawQuery;
    auto hit = catalogueCache_.find(key);
    if (hit != catalogueCache_.end()) return done(Response::raw(hit->second));
    Done inner = done;
    done = [this, key, inner](Response r) {
      if (r.status == 200) {
        if (catalogueCache_.size() >= 4096) catalogueCache_.clear();
        catalogueCache_[key] = r.body;
      }
      inner(std::move(r));
    };
  }
  // The first route whose path fits answers; a path that fits with another
  // method is refused rather than searched further.
  for (const auto& r : routes_) {
    if (!matches(r.path, rq.seg)) continue;
    if (rq.method != r.method && !(r.method == "GET" && rq.method == "HEAD")) throw HttpError(405, "method not allowed");
    return r.handle(rq, done);
  }
  throw HttpError(404, "no such endpoint");
}

}  // namespace velmora
