/*
 * Turns an HLS media playlist into a download plan: the rewritten playlist text plus the list of
 * files to fetch. Text is split into trimmed lines. EXT-X-KEY and EXT-X-MAP have their URI
 * resolved against the playlist's address and replaced by a numbered local name. EXT-X-BYTERANGE
 * is held back and attached to the next segment, and each segment line becomes a numbered local
 * file. All other tags pass through unchanged. resolveUri merges references in the RFC 3986 manner
 * but yields only http(s) addresses, and bestVariant uses it to pick the highest-bandwidth stream
 * of a master playlist.
 */
#include "core/OfflinePlaylist.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

namespace velmora {

namespace {

// ASCII lowercasing; the cast keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDots(std::string_view path) {
    // Example: "/a/b/../c/./d" gives segments a, b (popped by ".."), c and d, so the result is
    // "/a/c/d". "/a/b/.." gives "/a/" because a final ".." or "." leaves an empty last segment.
    std::vector<std::string> out;
    std::size_t i = 0;
    const bool absolute = !path.empty() && path[0] == '/';
    // The "<=" also processes the empty segment after a trailing slash, so "/a/" stays "/a/".
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string segment(path.substr(i, slash - i));
        if (segment == "..") {
            if (!out.empty()) out.pop_back();
            if (slash == path.size()) out.emplace_back();
        } else if (segment == ".") {
            if (slash == path.size()) out.emplace_back();
        } else if (!(segment.empty() && i == 0 && absolute)) {
            out.push_back(segment);
        }
        i = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t k = 0; k < out.size(); ++k) result += (k ? "/" : "") + out[k];
    return result;
}

struct Url {
    std::string scheme, authority, path, query;
};

std::optional<Url> splitUrl(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url u;
    u.scheme = lower(url.substr(0, colon));
    if (!std::all_of(u.scheme.begin(), u.scheme.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (rest.starts_with("//")) {
        // Any '#' is already cut off, so the authority ends at the first '/' or '?', or at the
        // end.
        auto end = rest.find_first_of("/?", 2);
        u.authority = std::string(rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.query = std::string(rest.substr(q));
        rest = rest.substr(0, q);
    }
    u.path = std::string(rest);
    return u;
}

bool webScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Strips a trailing CR as well, so CRLF playlists read like LF ones.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A final newline adds no empty line, but blank lines in between come back as empty views.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto nl = text.find('\n', i);
        if (nl == std::string_view::npos) nl = text.size();
        out.push_back(trim(text.substr(i, nl - i)));
        i = nl + 1;
    }
    return out;
}

// One attribute of a tag's attribute list (NAME=value or NAME="value").
struct Attribute {
    std::string name;
    std::string value;
    bool quoted = false;
};

// Example: METHOD=AES-128,URI="k.key" gives {METHOD, AES-128, unquoted} and {URI, k.key, quoted}.
// A quoted value may contain commas. Any item without '=' fails the whole list.
Result<std::vector<Attribute>> parseAttributes(std::string_view list) {
    std::vector<Attribute> out;
    std::size_t i = 0;
    while (i < list.size()) {
        auto eq = list.find('=', i);
        if (eq == std::string_view::npos) return Result<std::vector<Attribute>>::failure("Неверный список атрибутов");
        Attribute a;
        a.name = std::string(trim(list.substr(i, eq - i)));
        i = eq + 1;
        if (i < list.size() && list[i] == '"') {
            auto close = list.find('"', i + 1);
            if (close == std::string_view::npos)
                return Result<std::vector<Attribute>>::failure("Незакрытая кавычка в плейлисте");
            a.value = std::string(list.substr(i + 1, close - i - 1));
            a.quoted = true;
            i = close + 1;
        } else {
            auto comma = list.find(',', i);
            a.value = std::string(trim(list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
            i = comma == std::string_view::npos ? list.size() : comma;
        }
        out.push_back(std::move(a));
        if (i < list.size() && list[i] == ',') ++i;
    }
    return out;
}

// Each value gets quotes back only if it had them, so unchanged attributes keep their form.
std::string joinAttributes(const std::vector<Attribute>& attrs) {
    std::string out;
    for (const auto& a : attrs) {
        if (!out.empty()) out += ',';
        out += a.name + '=' + (a.quoted ? '"' + a.value + '"' : a.value);
    }
    return out;
}

// Only plain decimal digits covering the whole string pass; a sign, spaces or a value above the
// uint64 range give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// "n[@o]" of EXT-X-BYTERANGE or a BYTERANGE attribute.
struct Range {
    std::uint64_t length;
    std::optional<std::uint64_t> offset;
};

// Example: "1000@200" gives length 1000 and offset 200, and "1000" gives length 1000 with no
// offset. A zero length, or an "@" with no number after it, is refused.
std::optional<Range> parseRange(std::string_view s) {
    auto at = s.find('@');
    auto length = number(at == std::string_view::npos ? s : s.substr(0, at));
    if (!length || *length == 0) return std::nullopt;
    Range r{*length, std::nullopt};
    if (at != std::string_view::npos) {
        auto offset = number(s.substr(at + 1));
        if (!offset) return std::nullopt;
        r.offset = offset;
    }
    return r;
}

// The file extension a local copy keeps, from the address's path; only a few
// known media types, anything else is stored as ".bin".
std::string extensionOf(std::string_view url, std::string_view fallback) {
    auto u = splitUrl(url);
    if (!u) return std::string(fallback);
    auto slash = u->path.rfind('/');
    std::string name = u->path.substr(slash == std::string::npos ? 0 : slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::string(fallback);
    std::string ext = lower(name.substr(dot + 1));
    static const char* known[] = {"ts", "m4s", "mp4", "m4v", "m4a", "aac", "mp3", "vtt", "webvtt", "key", "cmfv", "cmfa"};
    for (const char* k : known)
        if (ext == k) return ext;
    return std::string(fallback);
}

std::string numbered(const char* prefix, std::size_t n, const std::string& ext) {
    char buffer[32];
    // Example: prefix "s", n = 7 and ext "ts" give "s00007.ts". Numbers above 99999 simply take
    // more digits.
    std::snprintf(buffer, sizeof buffer, "%s%05zu.", prefix, n);
    return buffer + ext;
}

}  // namespace

Result<std::string> resolveUri(std::string_view base, std::string_view ref) {
    ref = trim(ref);
    if (ref.empty()) return Result<std::string>::failure("Пустой адрес в плейлисте");
    auto b = splitUrl(base);
    if (!b || !webScheme(b->scheme) || b->authority.empty())
        return Result<std::string>::failure("Недопустимый адрес плейлиста");
    Url r;
    // A ref counts as absolute only if its first ':' comes before any '/', '?' or '#'. So
    // "seg:1.ts" parses as a scheme and is then refused, while "a/b:c" is treated as relative.
    if (auto absolute = splitUrl(ref); absolute && ref.find(':') < ref.find_first_of("/?#")) {
        r = *absolute;
        if (!webScheme(r.scheme) || r.authority.empty())
            return Result<std::string>::failure("Недопустимый адрес в плейлисте");
        r.path = removeDots(r.path.empty() ? "/" : r.path);
    } else {
        // The "x:" scheme always parses, so parsed is never empty here.
        auto parsed = splitUrl("x:" + std::string(ref));  // the relative reference's parts
        r.scheme = b->scheme;
        r.query = parsed->query;
        // A network-path reference ("//other/p") keeps the base's scheme but takes its own host,
        // which must not be empty.
        if (ref.starts_with("//")) {
            r.authority = parsed->authority;
            r.path = removeDots(parsed->path.empty() ? "/" : parsed->path);
            if (r.authority.empty()) return Result<std::string>::failure("Недопустимый адрес в плейлисте");
        } else {
            r.authority = b->authority;
            // A ref that is only a query (or fragment) keeps the base path, and also keeps the
            // base query when it has none of its own.
            if (parsed->path.empty()) {
                r.path = b->path;
                if (r.query.empty()) r.query = b->query;
            } else if (parsed->path[0] == '/') {
                r.path = removeDots(parsed->path);
            } else {
                auto slash = b->path.rfind('/');
                std::string dir = slash == std::string::npos ? "/" : b->path.substr(0, slash + 1);
                r.path = removeDots(dir + parsed->path);
            }
        }
    }
    return r.scheme + "://" + r.authority + r.path + r.query;
}

bool isMasterPlaylist(std::string_view text) {
    for (auto line : lines(text))
        if (line.starts_with("#EXT-X-STREAM-INF")) return true;
    return false;
}

// Ties keep the earliest variant because the comparison is strict. A missing or unparsable
// BANDWIDTH counts as 0. Only the winning URI is resolved against base.
Result<std::string> bestVariant(std::string_view master, std::string_view base) {
    std::optional<std::uint64_t> pending;  // the bandwidth of the variant whose URI comes next
    std::optional<std::uint64_t> best;
    std::string bestUri;
    for (auto line : lines(master)) {
        if (line.starts_with("#EXT-X-STREAM-INF:")) {
            pending = 0;
            // 18 is the length of "#EXT-X-STREAM-INF:".
            auto attrs = parseAttributes(line.substr(18));
            if (!attrs) return Result<std::string>::failure(attrs.error());
            for (const auto& a : *attrs)
                if (a.name == "BANDWIDTH") pending = number(a.value).value_or(0);
        } else if (!line.empty() && line[0] != '#' && pending) {
            if (!best || *pending > *best) best = pending, bestUri = std::string(line);
            pending.reset();
        }
    }
    if (!best) return Result<std::string>::failure("В плейлисте нет вариантов потока");
    return resolveUri(base, bestUri);
}

Result<OfflinePlan> planOffline(std::string_view playlist, std::string_view base) {
    using Plan = Result<OfflinePlan>;
    // The first line is trimmed before the "#EXTM3U" test, so leading spaces or tabs still pass.
    auto all = lines(playlist);
    if (all.empty() || !all[0].starts_with("#EXTM3U")) return Plan::failure("Это не плейлист HLS");
    if (isMasterPlaylist(playlist)) return Plan::failure("Ожидался плейлист серии, а не список вариантов");

    OfflinePlan plan;
    std::map<std::string, std::string> keyFiles;   // key address → local name
    std::map<std::string, std::string> initFiles;  // address and range → local name
    std::map<std::string, std::uint64_t> rangeEnds;  // where the last range of an address ended
    // A range from an EXT-X-BYTERANGE line, waiting for the segment line it applies to.
    std::optional<Range> pendingRange;
    std::size_t segments = 0;
    // Set by EXT-X-ENDLIST; a playlist without it is refused once every line has been read.
    bool ended = false;

    auto fail = [](const std::string& why) { return Plan::failure(why); };

    for (auto line : all) {
        if (line.empty()) continue;
        if (line.starts_with("#EXT-X-BYTERANGE:")) {
            // 17 is the length of "#EXT-X-BYTERANGE:". The tag itself is not copied into
            // plan.playlist.
            pendingRange = parseRange(line.substr(17));
            if (!pendingRange) return fail("Неверный диапазон байтов в плейлисте");
            continue;  // the range becomes a file of its own
        }
        if (line.starts_with("#EXT-X-KEY:") || line.starts_with("#EXT-X-MAP:")) {
            const bool key = line.starts_with("#EXT-X-KEY:");
            // tag keeps its colon, so the rewritten line is tag + attributes.
            const std::string tag(line.substr(0, line.find(':') + 1));
            auto attrs = parseAttributes(line.substr(tag.size()));
            if (!attrs) return fail(attrs.error());
            auto& items = *attrs;
            std::optional<Range> range;
            auto uriAttr = std::find_if(items.begin(), items.end(), [](const Attribute& a) { return a.name == "URI"; });
            if (!key) {
                auto br = std::find_if(items.begin(), items.end(), [](const Attribute& a) { return a.name == "BYTERANGE"; });
                if (br != items.end()) {
                    range = parseRange(br->value);
                    if (!range) return fail("Неверный диапазон байтов в плейлисте");
                    // An EXT-X-MAP range without "@offset" starts at byte 0.
                    if (!range->offset) range->offset = 0;
                    // The local file holds only the ranged bytes, so BYTERANGE is dropped from the
                    // rewritten tag.
                    items.erase(br);
                    // Erasing can move or invalidate the URI iterator, so it is looked up again.
                    uriAttr = std::find_if(items.begin(), items.end(), [](const Attribute& a) { return a.name == "URI"; });
                }
            }
            // A tag without URI (for example METHOD=NONE) is written back with its attributes
            // unchanged.
            if (uriAttr != items.end()) {
                auto url = resolveUri(base, uriAttr->value);
                if (!url) return fail(url.error());
                auto& files = key ? keyFiles : initFiles;
                std::string id = *url + (range ? "@" + std::to_string(*range->offset) + "+" + std::to_string(range->length) : "");
                auto found = files.find(id);
                if (found == files.end()) {
                    // Names count per map: the first new key is "k00000.key" and the next
                    // "k00001.key". Init files default to "mp4" when extensionOf finds no known
                    // extension.
                    std::string name = key ? numbered("k", files.size(), "key")
                                           : numbered("i", files.size(), extensionOf(*url, "mp4"));
                    found = files.emplace(id, name).first;
                    OfflinePart part{key ? OfflinePart::Kind::Key : OfflinePart::Kind::Init, *url, std::nullopt,
                                     std::nullopt, name};
                    if (range) part.offset = range->offset, part.length = range->length;
                    plan.parts.push_back(std::move(part));
                }
                // The URI now names the local file and is always written quoted.
                uriAttr->value = found->second;
                uriAttr->quoted = true;
            }
            plan.playlist += tag + joinAttributes(items) + "\n";
            continue;
        }
        if (line.starts_with("#EXT-X-ENDLIST")) ended = true;
        // Every other tag and comment line is copied as is.
        if (line[0] == '#') {
            plan.playlist += std::string(line) + "\n";
            continue;
        }
        // A segment's address.
        auto url = resolveUri(base, line);
        if (!url) return fail(url.error());
        OfflinePart part{OfflinePart::Kind::Segment, *url, std::nullopt, std::nullopt,
                         numbered("s", segments++, extensionOf(*url, "ts"))};
        if (pendingRange) {
            std::uint64_t offset = pendingRange->offset ? *pendingRange->offset : 0;
            // A range without an offset continues where the last range of the same resolved
            // address ended. For example, "1000@0" then "500" for one address gives offsets 0 and
            // 1000, leaving 1500 in rangeEnds.
            if (!pendingRange->offset) {
                auto end = rangeEnds.find(*url);
                if (end == rangeEnds.end()) return fail("Диапазон байтов без начала в плейлисте");
                offset = end->second;
            }
            part.offset = offset;
            part.length = pendingRange->length;
            rangeEnds[*url] = offset + pendingRange->length;
            pendingRange.reset();
        }
        // The segment's address line is replaced by its local file name.
        plan.playlist += part.file + "\n";
        plan.parts.push_back(std::move(part));
    }
    if (!ended) return fail("Плейлист трансляции нельзя скачать");
    // Both checks run only after the whole playlist has been read; any earlier failure has already
    // returned.
    if (segments == 0) return fail("В плейлисте нет сегментов");
    return plan;
}

}  // namespace velmora
