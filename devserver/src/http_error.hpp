/*
 * Gives request handlers one exception type, HttpError, which carries an HTTP status next to its
 * message. It also gives readers that take a field from a JSON object and throw HttpError 400 when
 * the field is absent, null, of the wrong type, too long or out of range. stringField, intField
 * and numberField all go through field first, so a missing key is reported the same way whatever
 * type was expected.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// Thrown by request handlers for a 4xx answer; turned into a JSON error body.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
};

// Field readers that refuse wrong types with 400.
inline const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A key that is present but holds JSON null counts as missing.
  if (it == obj.end() || it->is_null()) throw HttpError(400, std::string("missing field: ") + key);
  return *it;
}

inline std::string stringField(const nlohmann::json& obj, const char* key, size_t maxLen) {
  const auto& v = field(obj, key);
  if (!v.is_string()) throw HttpError(400, std::string("field must be a text: ") + key);
  std::string s = v.get<std::string>();
  if (s.size() > maxLen) throw HttpError(400, std::string("field too long: ") + key);
  return s;
}

inline int64_t intField(const nlohmann::json& obj, const char* key, int64_t lo, int64_t hi) {
  const auto& v = field(obj, key);
  // A value written as 3.0 is parsed as a float by nlohmann::json and is refused here, even though
  // it is whole.
  if (!v.is_number_integer()) throw HttpError(400, std::string("field must be a whole number: ") + key);
  int64_t n = v.get<int64_t>();
  // Both bounds are inclusive: with lo 1 and hi 10, 10 passes and 11 is refused.
  if (n < lo || n > hi) throw HttpError(400, std::string("field out of range: ") + key);
  return n;
}

inline double numberField(const nlohmann::json& obj, const char* key, double lo, double hi) {
  const auto& v = field(obj, key);
  if (!v.is_number()) throw HttpError(400, std::string("field must be a number: ") + key);
  double n = v.get<double>();
  // The negated conjunction also refuses a NaN, because NaN fails every comparison, while `n < lo
  // || n > hi` would let it through.
  if (!(n >= lo && n <= hi)) throw HttpError(400, std::string("field out of range: ") + key);
  return n;
}

}  // namespace velmora
