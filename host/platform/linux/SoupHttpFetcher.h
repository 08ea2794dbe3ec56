#pragma once

#include <string>

#include "platform/HttpFetcher.h"

namespace velmora::platform {

// libsoup's blocking calls; each session is used by the one worker thread that
// fetches with it.
class SoupHttpFetcher final : public HttpFetcher {
public:
    explicit SoupHttpFetcher(std::string userAgent) : userAgent_(std::move(userAgent)) {}
    std::unique_ptr<HttpSession> session() override;

private:
    std::string userAgent_;
};

}  // namespace velmora::platform
