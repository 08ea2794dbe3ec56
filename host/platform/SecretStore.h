#pragma once

#include <string>

namespace velmora::platform {

// The system's store of user secrets (the Secret Service on Linux).
class SecretStore {
public:
    enum class Lookup { Found, Missing, Unavailable };
    virtual ~SecretStore() = default;
    virtual Lookup lookup(std::string& secret) = 0;
    virtual bool store(const std::string& secret) = 0;
};

}  // namespace velmora::platform
