/*
 * Parses and checks what the updater handles: semantic versions, RFC 3339 timestamps, the server's
 * manifest, fetch addresses, restart arguments and file ownership. readManifest drives the main
 * path. It checks the HTTP status and walks the JSON down to the platform entry. It then validates
 * pub_date with checkRfc3339 and ranks the offered version against the running one with
 * compareVersions, which rests on parseVersion and the identifier comparisons. updateRecord turns
 * an accepted offer into the record for the page, and the remaining functions are independent
 * checks with no shared state.
 */
#include "core/Updater.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/Links.h"

namespace velmora {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and hyphen are the only characters allowed in pre-release and build identifiers.
bool isIdentifierChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not numeric, so an empty identifier never takes the numeric path.
bool isNumeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// Always returns at least one piece and keeps empty pieces: "1..2" gives "1", "" and "2", and
// empty input gives one empty piece. Callers rely on this to reject empty identifiers and to count
// core parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// The fields are views into the parsed text, so that text must outlive the Version; build metadata
// is not kept.
struct Version {
    std::string_view major, minor, patch;
    std::vector<std::string_view> pre;
};

// Numbers without leading zeros, of any length.
bool isVersionNumber(std::string_view s) { return isNumeric(s) && (s.size() == 1 || s[0] != '0'); }

// Strips and validates build metadata after the first '+', then pre-release identifiers after the
// first '-', and finally requires exactly three core numbers without leading zeros. For
// "1.2.3-rc.1+b.7" the build part "b.7" is checked and dropped, pre becomes "rc" and "1", and the
// core is 1, 2, 3. An empty identifier, any character outside letters, digits and hyphen, or a
// numeric identifier such as "01" gives nothing.
std::optional<Version> parseVersion(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        for (auto id : split(build, '.')) {
            if (id.empty()) return std::nullopt;
            for (char c : id)
                if (!isIdentifierChar(c)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (auto id : v.pre) {
            if (id.empty()) return std::nullopt;
            for (char c : id)
                if (!isIdentifierChar(c)) return std::nullopt;
            // Numeric pre-release identifiers follow the same no-leading-zero rule as core
            // numbers, while alphanumeric ones such as "0a" pass.
            if (isNumeric(id) && !isVersionNumber(id)) return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    for (auto n : core)
        if (!isVersionNumber(n)) return std::nullopt;
    v.major = core[0];
    v.minor = core[1];
    v.patch = core[2];
    return v;
}

// Neither side has leading zeros, so the longer digit string is the larger number, and equal
// lengths compare lexically. "10" against "9" gives 1 by length alone, and no length can overflow.
int compareNumbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// Two numeric identifiers compare as numbers and two alphanumeric ones by byte order; "alpha"
// against "1" gives 1.
int compareIdentifiers(std::string_view a, std::string_view b) {
    bool an = isNumeric(a), bn = isNumeric(b);
    if (an && bn) return compareNumbers(a, b);
    if (an != bn) return an ? -1 : 1;  // numeric identifiers rank lower
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// Reads `count` digits as a number.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t count) {
    // Positions past the end fail instead of being read. Because of this, checkRfc3339 can index
    // its separators after a successful read without its own length checks.
    if (at + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(s[i])) return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// Month must be 1 to 12, which checkRfc3339 ensures before calling; a century year is leap only
// when divisible by 400.
int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

constexpr const char* kUrlMissing = "the `url` field was not set on the updater response";
constexpr const char* kSignatureMissing = "the `signature` field was not set on the updater response";

}  // namespace

// Each key is replaced everywhere. The search resumes after the inserted value, so a value is
// never scanned again for the key being replaced. "x/{{target}}/{{arch}}" with "linux" and
// "x86_64" gives "x/linux/x86_64".
std::string expandEndpoint(std::string endpoint, std::string_view target, std::string_view arch) {
    for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"{{target}}", target}, {"{{arch}}", arch}}) {
        for (auto at = endpoint.find(key); at != std::string::npos; at = endpoint.find(key, at + value.size()))
            endpoint.replace(at, key.size(), value);
    }
    return endpoint;
}

// The core numbers decide first, in order. Then a release outranks a pre-release of the same core,
// and pre-release identifiers compare pairwise. If all shared identifiers tie, the longer list
// ranks higher: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto va = parseVersion(a), vb = parseVersion(b);
    if (!va || !vb) return std::nullopt;
    for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}})
        if (int c = compareNumbers(x, y)) return c;
    // A pre-release ranks below its release.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
        if (int c = compareIdentifiers(va->pre[i], vb->pre[i])) return c;
    if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
    return 0;
}

// Fields sit at fixed positions: year at 0, month at 5, day at 8, the separator at 10, hour at 11,
// minute at 14 and second at 17. Seconds up to 60 admit a leap second. An optional fraction of one
// or more digits may follow, then 'Z', 'z' or a signed hh:mm offset, and nothing after that.
Status checkRfc3339(std::string_view s) {
    auto bad = [](std::string reason) { return Status::failure(std::move(reason)); };
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    if (!year || !month || !day || s[4] != '-' || s[7] != '-') return bad("expected a date as YYYY-MM-DD");
    if (*month < 1 || *month > 12) return bad("month out of range");
    if (*day < 1 || *day > daysInMonth(*year, *month)) return bad("day out of range");
    // Only ten characters are guaranteed so far, hence the size check before reading the separator
    // at 10.
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't'))
        return bad("expected a time after the date, separated by T");
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return bad("expected a time as hh:mm:ss");
    if (*hour > 23 || *minute > 59 || *second > 60) return bad("time out of range");
    std::size_t at = 19;
    // The fraction may have any number of digits, but at least one.
    if (at < s.size() && s[at] == '.') {
        std::size_t start = ++at;
        while (at < s.size() && isDigit(s[at])) ++at;
        if (at == start) return bad("expected digits after the decimal point");
    }
    if (at >= s.size()) return bad("missing the time zone offset");
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        // A successful read at at+4 guarantees that at+3 exists, so the colon is read only after
        // both numbers parse.
        auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
        if (!oh || !om || s[at + 3] != ':') return bad("expected the offset as +hh:mm");
        if (*oh > 23 || *om > 59) return bad("offset out of range");
        at += 6;
    } else {
        return bad("missing the time zone offset");
    }
    if (at != s.size()) return bad("unexpected text after the date and time");
    return success();
}

// Each missing or mistyped field fails with its own text, checked in this order: version,
// platforms, platform entry, url, signature, pub_date. Notes that are present but not a string are
// dropped without an error. A 204 and an offer not newer than currentVersion both give an empty
// optional, which is distinct from a failure.
Result<std::optional<UpdateOffer>> readManifest(int status, std::string_view body, std::string_view platformKey,
                                                std::string_view currentVersion) {
    using R = Result<std::optional<UpdateOffer>>;
    if (status == 204) return std::optional<UpdateOffer>();
    if (status < 200 || status > 299)
        return R::failure("the update server answered with status " + std::to_string(status));

    // Parses without exceptions, so malformed text becomes a discarded value instead of throwing.
    auto manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return R::failure("the update manifest is not a JSON object");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string())
        return R::failure("the `version` field was not set on the updater response");
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return R::failure("the `platforms` field was not set on the updater response");
    auto entry = platforms->find(std::string(platformKey));
    if (entry == platforms->end() || !entry->is_object())
        return R::failure("the platform `" + std::string(platformKey) +
                          "` was not found on the response `platforms` object");

    UpdateOffer offer;
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) return R::failure(kUrlMissing);
    auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string()) return R::failure(kSignatureMissing);
    offer.url = url->get<std::string>();
    offer.signature = signature->get<std::string>();

    // pub_date is optional and null counts as absent. Any other non-string, or a string that fails
    // checkRfc3339, rejects the whole manifest.
    if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
        if (!date->is_string()) return R::failure("invalid value for `pub_date`: not a text");
        if (auto ok = checkRfc3339(date->get_ref<const std::string&>()); !ok)
            return R::failure("invalid value for `pub_date`: " + ok.error());
        offer.date = date->get<std::string>();
    }
    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
        offer.notes = notes->get<std::string>();

    offer.version = version->get<std::string>();
    auto order = compareVersions(offer.version, currentVersion);
    // The echoed version is cut to 64 characters to keep the rejection short.
    if (!order) return R::failure("invalid value for `version`: " + offer.version.substr(0, 64) +
                                  " is not a semantic version");
    // An equal version is no update either.
    if (*order <= 0) return std::optional<UpdateOffer>();
    // The manifest is moved only after every check has passed, and it is kept whole for rawJson.
    offer.manifest = std::move(manifest);
    return std::optional<UpdateOffer>(std::move(offer));
}

// A missing date or missing notes become JSON null rather than being left out.
nlohmann::json updateRecord(const UpdateOffer& offer, std::string_view currentVersion, std::uint64_t id) {
    return {
        {"rid", id},
        {"available", true},
        {"currentVersion", currentVersion},
        {"version", offer.version},
        {"date", offer.date ? nlohmann::json(*offer.date) : nlohmann::json(nullptr)},
        {"body", offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json(nullptr)},
        {"rawJson", offer.manifest},
    };
}

namespace {

bool isLoopbackHost(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted decimal, four parts.
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        auto dot = host.find('.', at);
        // The last part ends at the string's end; at then steps past the end, which ends the loop.
        if (dot == std::string::npos) dot = host.size();
        const std::string part = host.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // Parts have at most three digits, so stoi can neither overflow nor throw here.
        if (std::stoi(part) > 255 || (parts == 0 && part != "127")) return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool updateAddressAllowed(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return false;
    auto scheme = urlScheme(url);
    if (!scheme || (*scheme != "https" && *scheme != "http")) return false;
    // Skips the scheme and the single character after it, which must be followed by "//".
    std::string_view rest = url.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return false;
    return *scheme == "https" || isLoopbackHost(std::string(host));
}

// Drops each argument with scheme velm that contains "auth" anywhere; the other arguments keep
// their order.
std::vector<std::string> restartArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) {
        // The page treats any link with "auth" in it as a sign-in link.
        if (urlScheme(a) == "velm" && a.find("auth") != std::string::npos) continue;
        out.push_back(a);
    }
    return out;
}

std::optional<std::string> selfUpdateRefusal(const FileOwnership& binary, const FileOwnership& folder,
                                             std::uint32_t uid) {
    // 020 and 02 are the octal group-write and others-write bits of st_mode, so mode 0755 passes
    // and 0775 is refused. Ownership is checked before the write bits and the binary before the
    // folder, and the first refusal found is returned.
    constexpr std::uint32_t kGroupWrite = 020, kOthersWrite = 02;
    if (binary.uid != uid) return "the binary belongs to another user";
    if (folder.uid != uid) return "the binary's folder belongs to another user";
    if (binary.mode & (kGroupWrite | kOthersWrite)) return "the binary can be written by other users";
    if (folder.mode & (kGroupWrite | kOthersWrite)) return "the binary's folder can be written by other users";
    return std::nullopt;
}

}  // namespace velmora
