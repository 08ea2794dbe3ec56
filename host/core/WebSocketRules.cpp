/*
 * Validates the page's WebSocket requests before they reach the client. The address must use ws or
 * wss, have no spaces or control bytes and continue with "://" after the scheme. Header names must
 * be HTTP tokens, and values must be UTF-8 without CR, LF or NUL. Close frames need an allowed
 * code and a short UTF-8 reason.
 */
#include "core/WebSocketRules.h"

#include <algorithm>

#include "core/Links.h"
#include "core/Utf8.h"

namespace velmora {

namespace {

// These are the characters of an HTTP token, which header names must consist of.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Status checkWebSocketRequest(std::string_view url, const std::map<std::string, std::string>& headers) {
    auto scheme = urlScheme(url);
    const bool controls = std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    });
    if (!scheme || (*scheme != "ws" && *scheme != "wss") || controls || !url.substr(scheme->size()).starts_with("://"))
        return Status::failure("Недопустимый адрес WebSocket");
    for (const auto& [name, value] : headers) {
        bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
        // CR or LF would end the header line early, and NUL could cut it short.
        bool valueOk = isValidUtf8(value) && std::none_of(value.begin(), value.end(), [](char c) {
                           return c == '\r' || c == '\n' || c == '\0';
                       });
        if (!nameOk || !valueOk) return Status::failure("Недопустимый заголовок WebSocket");
    }
    return success();
}

Status checkCloseFrame(long long code, std::string_view reason) {
    // 1000 is normal closure, and 3000 to 4999 is the range left to libraries and applications.
    if (code != 1000 && (code < 3000 || code > 4999))
        return Status::failure("Код закрытия WebSocket должен быть 1000 или от 3000 до 4999");
    // A close payload holds at most 125 bytes, two of them for the code, which leaves 123 for the
    // reason.
    if (reason.size() > 123 || !isValidUtf8(reason))
        return Status::failure("Причина закрытия WebSocket длиннее 123 байт");
    return success();
}

}  // namespace velmora
