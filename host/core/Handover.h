#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What a later launch hands to the running instance.
struct Handover {
    std::string cwd;
    std::vector<std::string> argv;  // the whole command line, program path first
};

std::string encodeHandover(const Handover& handover);
std::optional<Handover> decodeHandover(std::string_view text);

}  // namespace velmora
