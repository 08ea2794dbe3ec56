#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora::platform {

// Blocking HTTP GETs for one worker thread.
class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Fetches the resource (only `length` bytes from `offset` on when given) and
    // hands its body to `sink` piece by piece; a failing sink ends the fetch with
    // its error. A status other than 200 (206 for a range) is an error.
    virtual Status fetch(const std::string& url, std::optional<std::uint64_t> offset,
                         std::optional<std::uint64_t> length, const std::function<Status(std::string_view)>& sink) = 0;
    // From any thread: the fetch under way and every later one fail at once.
    virtual void cancel() = 0;
};

class HttpFetcher {
public:
    virtual ~HttpFetcher() = default;
    virtual std::unique_ptr<HttpSession> session() = 0;
};

}  // namespace velmora::platform
