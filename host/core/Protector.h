#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "platform/FileSystem.h"
#include "platform/SecretStore.h"

namespace velmora {

// Protects texts (the UI's stored session tokens) with a random per-user key:
// libsodium secretbox, text form "v1:" + base64(nonce || box). The key lives in the
// system's secret store when one answers, else in a file only the user can read.
//
// There is only ever one key. Once it has gone into the secret store a note
// beside the key file says so; while the store does not answer, texts are then
// neither protected nor opened (the next call asks again) rather than sealed
// with a second key that a later run could not open.
//
// Every call may wait on the secret store and the disk: the host runs them off
// the main thread, one at a time.
class Protector {
public:
    // secrets may be null; keyFile is used when the secret store is unavailable.
    Protector(platform::SecretStore* secrets, platform::FileSystem& files,
              std::optional<std::filesystem::path> keyFile);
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
    bool keyIsInSecretStore() const;
    void noteKeyIsInSecretStore() const;

    platform::SecretStore* secrets_;
    platform::FileSystem& files_;
    std::optional<std::filesystem::path> keyFile_;
    std::optional<Key> key_;
    // A key file left from a run in which the secret store did not answer, while
    // the store holds the key: texts sealed with it are still opened.
    std::optional<Key> olderKey_;
};

}  // namespace velmora
