#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora {

// Checks of what the page asks the WebSocket client to do. Error texts never
// repeat the address or a header value: both may carry credentials.
Status checkWebSocketRequest(std::string_view url, const std::map<std::string, std::string>& headers);
Status checkCloseFrame(long long code, std::string_view reason);

}  // namespace velmora
