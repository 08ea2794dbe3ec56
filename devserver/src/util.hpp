// Small helpers shared by the stand-in service: time, randomness, hashing,
// text and path checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Seconds since the Unix epoch.
int64_t nowSeconds();
// Seconds since the Unix epoch, with fractions.
double nowSecondsFloat();

// A fresh random token: 32 random bytes in URL-safe base64 without padding.
std::string randomToken();
// A fresh random numeric code of the given number of digits.
std::string randomDigits(int digits);
// A fresh random user id: a UUID v4 text (contains "-").
std::string randomUuid();
// Hex of the SHA-256 of the text; tokens and codes are stored only this way.
std::string sha256Hex(std::string_view text);

// Lower-cases (Unicode case folding) a UTF-8 text; invalid UTF-8 gives "".
std::string caseFold(std::string_view text);
bool isValidUtf8(std::string_view text);

// Splits "a/b/c" on '/', keeping empty pieces.
std::vector<std::string> splitPath(std::string_view path);
// Percent-decodes one path segment; nullopt when the encoding is broken or
// the result is not valid UTF-8 or holds a NUL.
std::optional<std::string> decodeSegment(std::string_view segment);
// Percent-encodes a text for use as a query value or path segment.
std::string encodeComponent(std::string_view text);

// Parses a whole decimal integer (optional leading '-'); nothing else allowed.
std::optional<int64_t> parseInt(std::string_view text);

// A file name piece that can't climb out of its folder: letters, digits, '.', '-', '_', not starting with '.'.
bool isSafeFileName(std::string_view name);

// Recognises the image kinds the service stores, by their first bytes.
// Gives the content type ("image/png", "image/jpeg", "image/gif", "image/webp") or "".
std::string sniffImageType(std::string_view data);

// Escapes a text for HTML element content and attribute values.
std::string htmlEscape(std::string_view text);

// Reads a whole file; nullopt when it can't be read.
std::optional<std::string> readFile(const std::string& path);
// Writes a file through a temporary file and a rename, so that a reader never sees half of it.
bool writeFileAtomic(const std::string& path, std::string_view data);

// Content type by file extension, for served media.
std::string contentTypeFor(std::string_view path);

}  // namespace velmora
