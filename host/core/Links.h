#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Config;

// The scheme of a URL in lower case, if the text starts with a valid scheme and ":".
std::optional<std::string> urlScheme(std::string_view url);

// True when the text parses as a URL whose scheme is `velm`.
bool isAppLink(std::string_view text);

// The link rule for a command line (program path first): exactly one argument after
// the program path, and it is a `velm` link. Anything else gives no link.
std::optional<std::string> linkFromCommandLine(const std::vector<std::string>& argv);

// May the page have this address opened with the system's handler?
// mailto:, tel:, http:, https:, or anything under the public or short site.
bool mayOpenExternally(std::string_view url, const Config& config);

// A navigation the web view is about to make, as far as the link-click rule cares.
struct LinkClick {
    std::string url;
    bool linkClicked = false;  // started by a click on a link
    bool newWindow = false;    // the link targets a new window
    unsigned button = 0;       // 1 = left
    bool ctrl = false, shift = false, alt = false, meta = false;
};

// A left click on a link to another origin with http, https, mailto or tel that
// targets a new window, or is made with Ctrl or Shift (never with Alt or Meta),
// goes to the system's handler instead of the web view.
bool opensInSystemHandler(const LinkClick& click, std::string_view ownOrigin);

// What becomes of a navigation of the window's top document: it stays on the
// UI's own pages (`ownOrigin` + "/..."); an http or https address goes to the
// system's browser instead; anything else is refused.
enum class TopNavigation { Stay, OpenExternally, Refuse };
TopNavigation topNavigation(std::string_view url, std::string_view ownOrigin);

}  // namespace velmora
