/*
 * Verifies a downloaded file against a minisign signature in three calls. prepare decodes both
 * Base64-wrapped minisign files, checks their layout, the key id and the global signature over the
 * trusted comment, and only then starts a BLAKE2b hash. update adds pieces of the file to that
 * hash, and finish checks the Ed25519 signature over the final digest. The calls must go prepare,
 * then any number of update calls, then one finish. verifySignature does all three on a single
 * buffer, and all cryptography comes from libsodium.
 */
#include "core/Minisign.h"

#include <cstring>
#include <optional>
#include <vector>

namespace velmora {

namespace {

// Width of the key id that follows the two algorithm bytes in both the key and the signature.
// prepare compares these bytes to tell whether the signature was made with this key.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using Bytes = std::vector<unsigned char>;

Result<std::string> failure(std::string text) { return Result<std::string>::failure(std::move(text)); }

// Strict Base64 (standard alphabet, padded); line breaks are allowed in the
// outer layer only, where tools may wrap long values.
std::optional<Bytes> fromBase64(std::string_view text, bool allowLineBreaks) {
    // Room for the decoded bytes: each 4 Base64 characters give at most 3 bytes, plus 3 spare. For
    // example, 60 characters reserve 48 bytes. The real length comes back in `length`, and the
    // buffer is cut to it.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Decoding must stop exactly at the end of the text, so trailing characters after valid Base64
    // are refused rather than ignored.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), allowLineBreaks ? "\r\n" : nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Splits on "\n" and drops a trailing "\r", so either line ending gives the same lines. A final
// newline adds no empty line, because the loop ends once the rest is empty: "a\r\nb\n" gives ["a",
// "b"].
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

Result<std::string> decodeFile(std::string_view base64, const char* what) {
    auto bytes = fromBase64(base64, true);
    if (!bytes) return failure(std::string("Недопустимый Base64 в ") + what);
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::unique_ptr<SignatureCheck>> SignatureCheck::prepare(std::string_view signatureBase64,
                                                                std::string_view publicKeyBase64) {
    using R = Result<std::unique_ptr<SignatureCheck>>;

    auto keyFile = decodeFile(publicKeyBase64, "открытом ключе обновлений");
    if (!keyFile) return R::failure(keyFile.error());
    auto keyLines = lines(*keyFile);
    if (keyLines.size() < 2 || !keyLines[0].starts_with("untrusted comment:"))
        return R::failure("Открытый ключ обновлений не в формате minisign");
    auto key = fromBase64(keyLines[1], false);
    // A public key must decode to exactly 2 + 8 + 32 bytes and begin with "Ed". Anything else
    // counts as the wrong format.
    if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
        return R::failure("Открытый ключ обновлений не в формате minisign");

    auto sigFile = decodeFile(signatureBase64, "подписи обновления");
    if (!sigFile) return R::failure(sigFile.error());
    auto sigLines = lines(*sigFile);
    if (sigLines.size() < 4 || !sigLines[0].starts_with("untrusted comment:") ||
        !sigLines[2].starts_with(kTrustedPrefix))
        return R::failure("Подпись обновления не в формате minisign");
    auto sig = fromBase64(sigLines[1], false);
    if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || (*sig)[0] != 'E')
        return R::failure("Подпись обновления не в формате minisign");
    // The second algorithm byte decides: "d" (legacy) gets its own refusal, and only "D"
    // (prehashed) goes on.
    if ((*sig)[1] == 'd') return R::failure("Подпись обновления старого вида (без хеша) не принимается");
    if ((*sig)[1] != 'D') return R::failure("Подпись обновления не в формате minisign");
    auto global = fromBase64(sigLines[3], false);
    if (!global || global->size() != crypto_sign_BYTES)
        return R::failure("Подпись обновления не в формате minisign");

    // A different key id is reported apart from format errors, so a signature from another key
    // reads as exactly that.
    if (std::memcmp(sig->data() + 2, key->data() + 2, kKeyIdBytes) != 0)
        return R::failure("Обновление подписано другим ключом");

    std::unique_ptr<SignatureCheck> check(new SignatureCheck());
    // Only the raw Ed25519 key and signature are kept; the algorithm bytes and key id are skipped.
    std::memcpy(check->key_.data(), key->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
    std::memcpy(check->signature_.data(), sig->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
    check->trustedComment_ = std::string(sigLines[2].substr(kTrustedPrefix.size()));

    // The global signature covers the file's signature and the trusted comment.
    Bytes signedComment(check->signature_.begin(), check->signature_.end());
    signedComment.insert(signedComment.end(), check->trustedComment_.begin(), check->trustedComment_.end());
    // The global signature is checked with the same public key as the file's signature.
    if (crypto_sign_verify_detached(global->data(), signedComment.data(), signedComment.size(), check->key_.data()) != 0)
        return R::failure("Доверенный комментарий подписи обновления не сходится");

    // Unkeyed BLAKE2b with the 64-byte output. finish reads the digest at this same length,
    // because the prehashed signature covers exactly these 64 bytes.
    crypto_generichash_init(&check->hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
    return check;
}

void SignatureCheck::update(std::string_view chunk) {
    // The digest does not depend on how the file is split into chunks, so download pieces can be
    // fed as they arrive.
    crypto_generichash_update(&hash_, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

Status SignatureCheck::finish() {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash_, digest, sizeof digest);
    // The signature is checked over the digest, not over the file's bytes.
    const int verdict = crypto_sign_verify_detached(signature_.data(), digest, sizeof digest, key_.data());
    if (verdict != 0) return Status::failure("Подпись обновления не сходится с загруженным файлом");
    return success();
}

Status verifySignature(std::string_view data, std::string_view signatureBase64, std::string_view publicKeyBase64) {
    auto check = SignatureCheck::prepare(signatureBase64, publicKeyBase64);
    if (!check) return Status::failure(check.error());
    (*check)->update(data);
    return (*check)->finish();
}

}  // namespace velmora
