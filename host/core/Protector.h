#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "platform/SecretStore.h"

namespace velmora {

// Protects texts (the UI's stored session tokens) with a random per-user key:
// libsodium secretbox, text form "v1:" + base64(nonce || box). The key lives in the
// system's secret store when one answers, else in a file only the user can read.
class Protector {
public:
    // secrets may be null; keyFile is used when the secret store is unavailable.
    Protector(platform::SecretStore* secrets, std::optional<std::filesystem::path> keyFile);
    ~Protector();
    Protector(const Protector&) = delete;
    Protector& operator=(const Protector&) = delete;

    Result<std::string> protect(std::string_view plain);
    Result<std::string> unprotect(std::string_view text);

private:
    using Key = std::array<unsigned char, 32>;
    Status loadKey();
    Result<std::optional<Key>> readKeyFile() const;
    Status writeKeyFile(const Key& key) const;

    platform::SecretStore* secrets_;
    std::optional<std::filesystem::path> keyFile_;
    std::optional<Key> key_;
};

}  // namespace velmora
