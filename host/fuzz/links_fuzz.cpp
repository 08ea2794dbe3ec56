// Fuzz target: the deep-link rule. The input is read twice: as a command line
// (arguments separated by NUL bytes, program path first) and as the text a later
// launch hands to the running instance. The opener's address check runs on every
// argument as well.
//
// Checked: a link is only ever the one argument after the program path, has the
// scheme velm and no spaces or control characters; a hand-over encodes and
// decodes to itself; the opener allows only its schemes and the two sites.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Handover.h"
#include "core/Links.h"
#include "core/Utf8.h"

using namespace velmora;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "links fuzz: %s\n", what);
    std::abort();
}

void checkLinkRule(const std::vector<std::string>& argv) {
    auto link = linkFromCommandLine(argv);
    if (!link) return;
    if (argv.size() != 2 || *link != argv[1]) fail("a link that is not the one argument after the program path");
    if (urlScheme(*link) != "velm") fail("a link with another scheme");
    for (unsigned char c : *link)
        if (c <= 0x20 || c == 0x7F) fail("a link with a space or a control character");
}

void checkOpener(const std::string& url) {
    static const Config config{.siteUrl = "https://velmora.app", .shortSiteUrl = "https://velm.app"};
    auto scheme = urlScheme(url);
    if (scheme) {
        for (char c : *scheme)
            if (c >= 'A' && c <= 'Z') fail("a scheme that is not lower case");
        if (url.size() <= scheme->size() || url[scheme->size()] != ':') fail("a scheme that is not the URL's");
    }
    if (!mayOpenExternally(url, config)) return;
    if (!scheme) fail("an address without a scheme may be opened");
    const bool plain = *scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel";
    if (!plain && !url.starts_with(config.siteUrl) && !url.starts_with(config.shortSiteUrl))
        fail("an address outside the allowed schemes and sites may be opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // As a command line.
    std::vector<std::string> argv;
    for (size_t start = 0;;) {
        size_t end = text.find('\0', start);
        argv.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    checkLinkRule(argv);
    for (const auto& arg : argv) checkOpener(arg);

    // The encoder replaces broken UTF-8, so only valid texts come back unchanged.
    bool plain = true;
    for (const auto& arg : argv) plain = plain && isValidUtf8(arg);
    if (plain) {
        auto back = decodeHandover(encodeHandover({"/home/user", argv}));
        if (!back || back->cwd != "/home/user" || back->argv != argv) fail("a hand-over does not decode to itself");
    }

    // As a hand-over from a later launch.
    if (auto handover = decodeHandover(text)) checkLinkRule(handover->argv);
    return 0;
}
