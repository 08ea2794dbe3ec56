/*
 * Turns a Handover into compact JSON text and back; decoding yields nothing unless cwd is a string
 * and argv is an array of strings only.
 */
#include "core/Handover.h"

#include <nlohmann/json.hpp>

namespace velmora {

std::string encodeHandover(const Handover& handover) {
    nlohmann::json j{{"cwd", handover.cwd}, {"argv", handover.argv}};
    // Invalid UTF-8 is replaced rather than making dump throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> decodeHandover(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("cwd") || !j["cwd"].is_string() || !j.contains("argv") || !j["argv"].is_array())
        return std::nullopt;
    Handover h{j["cwd"].get<std::string>(), {}};
    for (const auto& arg : j["argv"]) {
        if (!arg.is_string()) return std::nullopt;
        h.argv.push_back(arg.get<std::string>());
    }
    return h;
}

}  // namespace velmora
