/*
 * Implements the shared helpers: clock reads, random values and SHA-256 through libsodium, UTF-8
 * checks, case folding and file access through GLib, and plain string work for paths, percent
 * coding, integers, file names, image signatures, HTML and content types. The functions keep no
 * state and do not depend on call order. decodeSegment and caseFold both reject text that fails
 * isValidUtf8, and the parsers report bad input with std::nullopt or "" rather than by throwing.
 */
#include "util.hpp"

#include <glib.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace velmora {

// Truncated to whole seconds.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps fractions of a second, so that timestamps taken within the same second still order.
double nowSecondsFloat() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string randomToken() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // ENCODED_LEN counts the NUL: 32 bytes give 43 characters plus 1, so out holds 44.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The buffer is NUL-terminated, so it converts straight to a std::string.
  return out;
}

std::string randomDigits(int digits) {
  std::string s;
  // randombytes_uniform(10) gives each digit equal odds; zero or negative digits give "".
  for (int i = 0; i < digits; ++i) s.push_back(static_cast<char>('0' + randombytes_uniform(10)));
  return s;
}

std::string randomUuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version nibble to 4.
  b[6] = (b[6] & 0x0f) | 0x40;
  // Sets the two top variant bits to binary 10.
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits plus 4 dashes make 36 characters, plus the NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  // 32 hash bytes give 64 hex characters plus the NUL.
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

bool isValidUtf8(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

std::string caseFold(std::string_view text) {
  if (!isValidUtf8(text)) return "";
  gchar* f = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
  // Guards against a null result from g_utf8_casefold.
  std::string out = f ? f : "";
  g_free(f);
  return out;
}

// "/a//b/" gives "", "a", "", "b", ""; an empty path gives a single empty piece.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = path.find('/', start);
    if (p == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      break;
    }
    out.emplace_back(path.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      // Needs two characters after '%', so a trailing "%" or "%4" fails.
      if (i + 2 >= segment.size()) return std::nullopt;
      int hi = hexValue(segment[i + 1]), lo = hexValue(segment[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked after decoding, because escapes can yield a NUL ("%00") or a byte that is not valid
  // UTF-8 on its own ("%FF").
  if (out.find('\0') != std::string::npos || !isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string encodeComponent(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters stay as they are; every other byte, including each byte of a multibyte
    // UTF-8 character, is escaped.
    if (g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // A space (0x20) gives '2' from the high nibble and '0' from the low one: "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<int64_t> parseInt(std::string_view text) {
  // At most 18 characters, so at most 18 digits, which stays below the int64 limit of about
  // 9.22e18 and cannot overflow; a leading '+' is rejected.
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '-') {
    neg = true;
    i = 1;
    if (text.size() == 1) return std::nullopt;
  }
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return neg ? -v : v;
}

bool isSafeFileName(std::string_view name) {
  // Length 1 to 200; the leading-dot rule blocks "." and "..", and '/' never passes the character
  // check.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    if (!(g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string sniffImageType(std::string_view d) {
  auto starts = [&](std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts(std::string_view("\xff\xd8\xff", 3))) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // WebP needs 12 bytes: "RIFF" at 0 and "WEBP" at 8, with the size field in bytes 4 to 7 not
  // checked.
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

// Only these five characters change; every other byte, including non-ASCII ones, is copied as it
// is.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  gchar* data = nullptr;
  gsize len = 0;
  // The GLib error is discarded; any failure gives nullopt.
  if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return std::nullopt;
  // Copied with its length, so NUL bytes inside the file are kept.
  std::string out(data, len);
  g_free(data);
  return out;
}

bool writeFileAtomic(const std::string& path, std::string_view data) {
  return g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(data.size()), nullptr);
}

std::string contentTypeFor(std::string_view path) {
  // Matching is case-sensitive, so ".PNG" falls through to application/octet-stream.
  auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
  if (ends(".m3u8")) return "application/vnd.apple.mpegurl";
  if (ends(".ts")) return "video/mp2t";
  if (ends(".m4s")) return "video/iso.segment";
  if (ends(".mp4")) return "video/mp4";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".png")) return "image/png";
  if (ends(".gif")) return "image/gif";
  if (ends(".webp")) return "image/webp";
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace velmora
