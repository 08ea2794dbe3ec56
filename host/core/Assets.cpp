/*
 * Serves the UI files that are embedded in the binary. A request path is percent-decoded, "/" and
 * the empty path map to "/index.html", and the table is searched linearly for an exact path match.
 * The matching entry is Brotli-decoded to exactly its recorded size. Its content type comes from
 * the file extension of the decoded path.
 */
#include "core/Assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes only, so "%2F" becomes "/". A '+' stays a '+', and one malformed escape
// rejects the whole path.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // The escape needs two more characters. In "a%4" (size 3) the '%' is at index 1 and 1+2=3
        // is not below 3, so it fails. "a%41" passes and decodes to "aA".
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string contentTypeFor(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot that comes before the last slash belongs to a directory name, so "/v1.2/readme" is
    // served as application/octet-stream.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    // Only ASCII letters are lowered, so "/LOGO.PNG" matches "png" and gives image/png.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    for (auto [e, type] : types)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

std::optional<std::string> brotliDecompress(const unsigned char* data, std::size_t size, std::size_t originalSize) {
    // The buffer is sized to the recorded original size. `decoded` goes in as that capacity and
    // comes back as the number of bytes actually written.
    std::string out(originalSize, '\0');
    size_t decoded = originalSize;
    auto status = BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
    // A stream that decodes to a different length than was recorded counts as a failure, just like
    // a decoder error.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != originalSize) return std::nullopt;
    return out;
}

std::optional<ServedAsset> serveAsset(const AssetTable& table, std::string_view requestPath) {
    auto path = percentDecode(requestPath);
    if (!path) return std::nullopt;
    if (path->empty() || *path == "/") *path = "/index.html";
    // The decoded path must equal the entry path exactly, so a query suffix such as "?v=1" is
    // still part of the string and finds no entry.
    for (size_t i = 0; i < table.count; ++i) {
        const auto& entry = table.entries[i];
        if (*path != entry.path) continue;
        auto body = brotliDecompress(entry.data, entry.size, entry.originalSize);
        // An entry that fails to decompress answers the same as a missing path.
        if (!body) return std::nullopt;
        return ServedAsset{std::move(*body), contentTypeFor(*path)};
    }
    return std::nullopt;
}

}  // namespace velmora
