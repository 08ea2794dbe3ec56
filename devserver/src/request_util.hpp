// Small helpers for the service's request handlers: the log, request headers,
// query values, numbers in the path and JSON bodies.
#pragma once

#include <libsoup/soup.h>

#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http_error.hpp"
#include "server.hpp"
#include "util.hpp"

namespace velmora {

// Writes one prefixed line to standard error; std::endl flushes it at once, so lines are not held
// back in a buffer.
inline void logLine(const std::string& s) { std::cerr << "[devserver] " << s << std::endl; }

inline bool startsWith(std::string_view s, std::string_view p) {
  // The size check runs first, so substr never reaches past the end of s; an empty prefix matches
  // every string.
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

inline std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  // A missing header and one sent with an empty value both give "", so callers cannot tell them
  // apart.
  return v ? v : "";
}

inline nlohmann::json parseJsonBody(const Request& rq) {
  if (rq.body.empty()) throw HttpError(400, "a JSON body is needed");
  // Parsing with exceptions turned off turns bad text into a discarded value, which is then
  // reported as a 400 instead of a thrown parse error; arrays and plain values are refused next.
  nlohmann::json j = nlohmann::json::parse(rq.body, nullptr, false);
  if (j.is_discarded()) throw HttpError(400, "malformed JSON");
  if (!j.is_object()) throw HttpError(400, "the body must be a JSON object");
  return j;
}

inline const std::string* queryValue(const Request& rq, const char* key) {
  auto it = rq.query.find(key);
  // The pointer points into rq.query, so it is valid only while rq lives and its query map is
  // unchanged.
  return it == rq.query.end() ? nullptr : &it->second;
}

// An absent key returns def without checking it against lo..hi; a present value must parse and lie
// in the closed range, e.g. with lo 1 and hi 50, "50" passes while "0" or "abc" is a 400.
inline int64_t queryInt(const Request& rq, const char* key, int64_t def, int64_t lo, int64_t hi) {
  const std::string* v = queryValue(rq, key);
  if (!v) return def;
  auto n = parseInt(*v);
  if (!n || *n < lo || *n > hi) throw HttpError(400, std::string("bad query value: ") + key);
  return *n;
}

inline std::optional<bool> queryBool(const Request& rq, const char* key) {
  const std::string* v = queryValue(rq, key);
  if (!v) return std::nullopt;
  // Only the exact lower-case words count; "True" or "1" is a 400.
  if (*v == "true") return true;
  if (*v == "false") return false;
  throw HttpError(400, std::string("bad query value: ") + key);
}

inline std::optional<double> queryNumber(const Request& rq, const char* key) {
  const std::string* v = queryValue(rq, key);
  if (!v) return std::nullopt;
  char* end = nullptr;
  double d = g_ascii_strtod(v->c_str(), &end);
  // g_ascii_strtod reads "." as the decimal point whatever the locale; end must reach the
  // terminator, so "1.5x" is refused, an empty value is refused on its own, and "inf" or "nan"
  // fail the finiteness test.
  if (v->empty() || *end != '\0' || !std::isfinite(d)) throw HttpError(400, std::string("bad query value: ") + key);
  return d;
}

inline int64_t pathInt(const std::string& s) {
  auto n = parseInt(s);
  // Zero is accepted here; only values that do not parse and negative numbers are refused.
  if (!n || *n < 0) throw HttpError(400, "bad number in path");
  return *n;
}

}  // namespace velmora
