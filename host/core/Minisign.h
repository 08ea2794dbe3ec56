#pragma once

#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace velmora {

// Checks a file against a minisign signature and public key, both given as
// Base64 of the whole minisign file (what update manifests and the build
// setting carry).
//
// Public key file: a comment line, then Base64 of "Ed" + key id (8) + Ed25519 key (32).
// Signature file: a comment line, Base64 of "ED" (prehashed: signs the file's
// BLAKE2b-512 hash) + key id (8) + signature (64), a "trusted comment: " line,
// and Base64 of the global signature over the signature and the trusted comment.
//
// Legacy signatures ("Ed", over the file itself) are refused: the algorithm
// bytes lie outside the global signature, so whoever serves the manifest could
// turn a prehashed signature into a legacy one and have the 64-byte hash pass
// for the file. Our own signing makes prehashed signatures only.
class SignatureCheck {
public:
    // Parses both files and checks the key id and the global signature, so that a
    // wrong key or a changed trusted comment fails before anything is downloaded.
    static Result<std::unique_ptr<SignatureCheck>> prepare(std::string_view signatureBase64,
                                                          std::string_view publicKeyBase64);

    // Feeds the next piece of the signed file.
    void update(std::string_view chunk);
    // Whether the file fed so far is the one that was signed.
    Status finish();

    const std::string& trustedComment() const { return trustedComment_; }

private:
    SignatureCheck() = default;

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key_{};
    std::array<unsigned char, crypto_sign_BYTES> signature_{};
    std::string trustedComment_;
    crypto_generichash_state hash_{};
};

// The whole check at once.
Status verifySignature(std::string_view data, std::string_view signatureBase64, std::string_view publicKeyBase64);

}  // namespace velmora
