#pragma once

#include <string>

#include "platform/SecretStore.h"

namespace velmora::platform {

// One secret of the application in the Secret Service, through libsecret. Without a
// session bus, or when the service does not answer within a few seconds, the store
// counts as unavailable.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::string appId);
    Lookup lookup(std::string& secret) override;
    bool store(const std::string& secret) override;

private:
    bool reachable() const;
    std::string appId_;
    bool unavailable_ = false;
};

}  // namespace velmora::platform
