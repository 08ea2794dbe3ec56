/*
 * Classifies URLs for the host. It extracts schemes, recognises velm links, and decides which
 * addresses may go to the system handler and what a link click or top-level navigation does. All
 * checks compare raw bytes without percent-decoding. Prefix matches accept a base only at a path,
 * query or fragment boundary.
 */
#include "core/Links.h"

#include <algorithm>
#include <charconv>

#include "config/Config.h"

namespace velmora {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasControlOrSpace(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // The cast to unsigned char keeps UTF-8 bytes from 0x80 up out of the test, so only
        // spaces, C0 controls and DEL count.
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// Host names of URLs that carry an authority must not hold these (WHATWG forbidden
// host code points, '%' aside as it may start an escape).
bool validAuthority(std::string_view authority) {
    // Userinfo up to the last '@' is dropped, so only the host and port are checked.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // A bracketed host skips this check, and an empty port after ':' is accepted.
    if (!host.starts_with('[') && host.find_first_of("<>[]\\^|#?/:@") != std::string_view::npos) return false;
    if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
        unsigned value = 0;
        // Only digits reach from_chars, so it fails only on overflow; overflow or a value over
        // 65535 refuses the port.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || value > 65535) return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
}

bool under(std::string_view url, std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty() || !url.starts_with(base)) return false;
    if (url.size() == base.size()) return true;
    char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace

std::optional<std::string> urlScheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || !isAlpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return lower(url.substr(0, colon));
}

bool isAppLink(std::string_view text) {
    if (text.empty() || hasControlOrSpace(text)) return false;
    auto scheme = urlScheme(text);
    if (!scheme || *scheme != "velm") return false;
    std::string_view rest = text.substr(scheme->size() + 1);
    // With an authority, only the text up to the first '/', '?' or '#' is validated; without one,
    // any remaining text is accepted.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        return validAuthority(rest.substr(0, rest.find_first_of("/?#")));
    }
    return true;
}

std::optional<std::string> linkFromCommandLine(const std::vector<std::string>& argv) {
    // Only a command line of exactly the program path and one link counts.
    if (argv.size() != 2 || !isAppLink(argv[1])) return std::nullopt;
    return argv[1];
}

bool mayOpenExternally(std::string_view url, const Config& config) {
    if (url.empty() || hasControlOrSpace(url)) return false;
    auto scheme = urlScheme(url);
    if (!scheme) return false;
    // These four schemes are always allowed; any other scheme is allowed only under the configured
    // site addresses.
    if (*scheme == "mailto" || *scheme == "tel" || *scheme == "http" || *scheme == "https") return true;
    return under(url, config.siteUrl) || under(url, config.shortSiteUrl);
}

bool opensInSystemHandler(const LinkClick& click, std::string_view ownOrigin) {
    // Only a button-1 click without Alt or Meta qualifies, and it must ask for a new window or be
    // made with Ctrl or Shift held.
    if (!click.linkClicked || click.button != 1 || click.alt || click.meta) return false;
    if (!click.newWindow && !click.ctrl && !click.shift) return false;
    auto scheme = urlScheme(click.url);
    if (!scheme || !(*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel"))
        return false;
    return !under(click.url, ownOrigin);
}

TopNavigation topNavigation(std::string_view url, std::string_view ownOrigin) {
    if (url.empty() || hasControlOrSpace(url)) return TopNavigation::Refuse;
    std::string own(ownOrigin);
    own += '/';
    // Appending the slash stops an origin that merely shares the prefix from staying; the bare
    // origin with no path does not match here either.
    if (url.starts_with(own)) return TopNavigation::Stay;
    auto scheme = urlScheme(url);
    if (scheme && (*scheme == "http" || *scheme == "https") && url.substr(scheme->size() + 1).starts_with("//"))
        return TopNavigation::OpenExternally;
    return TopNavigation::Refuse;
}

}  // namespace velmora
