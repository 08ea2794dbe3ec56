/*
 * Builds and checks the names of the on-disk folders and files that downloaded episodes are kept
 * and served under. offlineFolderName turns numeric ids and a lowercase key into
 * "t<title>-e<episode>-r<key>", and isOfflineFolderName accepts names of that shape.
 * checkOfflinePath accepts only one such folder plus one plain file name. offlineContentType picks
 * a content type from a file's extension.
 */
#include "core/OfflinePaths.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace velmora {

namespace {

bool keyChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Non-empty and at most 18 ASCII digits, so any accepted number fits in a signed 64-bit value.
bool digits(std::string_view s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file name inside a download's folder: letters, digits, "-", "_" and dots,
// not starting with a dot.
bool plainFileName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

// Example: title 12, episode 3, key "45" gives "t12-e3-r45".
Result<std::string> offlineFolderName(std::int64_t title, std::int64_t episode, std::string_view key) {
    if (title < 0 || episode < 0) return Result<std::string>::failure("Неверный номер тайтла или серии");
    if (key.empty() || key.size() > 32 || !std::all_of(key.begin(), key.end(), keyChar))
        return Result<std::string>::failure("Неверный ключ озвучки");
    return "t" + std::to_string(title) + "-e" + std::to_string(episode) + "-r" + std::string(key);
}

bool isOfflineFolderName(std::string_view name) {
    if (!name.starts_with("t")) return false;
    auto e = name.find("-e");
    auto r = name.find("-r");
    if (e == std::string_view::npos || r == std::string_view::npos || r < e) return false;
    auto key = name.substr(r + 2);
    // Tracing "t12-e3-r45": e = 3 and r = 6, so the title digits are "12", the episode digits are
    // name.substr(5, 1) = "3", and the key is "45".
    return digits(name.substr(1, e - 1)) && digits(name.substr(e + 2, r - e - 2)) && !key.empty() &&
           key.size() <= 32 && std::all_of(key.begin(), key.end(), keyChar);
}

std::optional<std::string> checkOfflinePath(std::string_view path) {
    // Only one leading slash is dropped, so "/t1-e1-r5/a.ts" and "t1-e1-r5/a.ts" both give
    // "t1-e1-r5/a.ts".
    if (path.starts_with("/")) path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto folder = path.substr(0, slash);
    auto file = path.substr(slash + 1);
    // plainFileName allows no '/', so a deeper path fails here, and the ".." test also refuses
    // names such as "a..b".
    if (!isOfflineFolderName(folder) || !plainFileName(file) || file.find("..") != std::string_view::npos)
        return std::nullopt;
    return std::string(path);
}

std::string offlineContentType(std::string_view file) {
    // Matching is case-sensitive: "x.TS" falls through to octet-stream.
    auto dot = file.rfind('.');
    std::string ext(dot == std::string_view::npos ? "" : file.substr(dot + 1));
    if (ext == "m3u8") return "application/vnd.apple.mpegurl";
    if (ext == "ts") return "video/mp2t";
    if (ext == "mp4" || ext == "m4v" || ext == "m4s" || ext == "cmfv") return "video/mp4";
    if (ext == "m4a" || ext == "cmfa") return "audio/mp4";
    if (ext == "aac") return "audio/aac";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "vtt" || ext == "webvtt") return "text/vtt";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

}  // namespace velmora
