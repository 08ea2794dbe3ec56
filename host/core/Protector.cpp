/*
 * Seals short texts with libsodium secretbox under one 32-byte key and opens them again. The key
 * is loaded lazily by the first protect or unprotect. loadKey prefers a base64 key from the secret
 * store, then the raw key file, then a fresh random key. A note file beside the key file records
 * that the key went into the store, so a store that does not answer leads to a failure, not a
 * second key. Sealed text is "v1:" + base64(nonce || MAC and ciphertext). Intermediate copies of
 * key bytes are wiped with sodium_memzero.
 */
#include "core/Protector.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr const char* kUnreadable = "Не удалось расшифровать текст";
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

std::string toBase64(const unsigned char* data, size_t size) {
    std::string out(sodium_base64_encoded_len(size, kBase64), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, kBase64);
    // sodium_base64_encoded_len counts a terminating NUL, which the string must not keep.
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
    // Decoded data is never longer than its base64 text, so text.size() bytes is enough room.
    std::vector<unsigned char> out(text.size());
    size_t size = 0;
    const char* end = nullptr;
    // Passing &end lets decoding stop early at an invalid character. The end test then refuses any
    // text with trailing characters that were not decoded.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end, kBase64) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

Protector::Protector(platform::SecretStore* secrets, platform::FileSystem& files,
                     std::optional<std::filesystem::path> keyFile)
    : secrets_(secrets), files_(files), keyFile_(std::move(keyFile)) {}

Protector::~Protector() {
    if (key_) sodium_memzero(key_->data(), key_->size());
    if (olderKey_) sodium_memzero(olderKey_->data(), olderKey_->size());
}

namespace {

constexpr const char* kNoDataFolder = "Не удалось получить путь к AppData";
constexpr const char* kStoreSilent = "Ключ защиты хранится в хранилище секретов, но оно не отвечает";

// The key file's path with its extension replaced, for example "key.bin" gives "key.keyring".
std::filesystem::path notePath(const std::filesystem::path& keyFile) {
    auto note = keyFile;
    note.replace_extension(".keyring");
    return note;
}

}  // namespace

Result<std::optional<Protector::Key>> Protector::readKeyFile() const {
    using R = Result<std::optional<Key>>;
    // Without a key file path there is simply no file key; this is not an error.
    if (!keyFile_) return R(std::nullopt);
    auto content = files_.readFile(*keyFile_, 64);
    if (!content) return R::failure(content.error());
    if (!*content) return R(std::nullopt);
    std::string& bytes = **content;
    // A file that is not exactly 32 bytes counts as absent. Its bytes are wiped, and loadKey then
    // makes a key that overwrites it.
    if (bytes.size() != Key{}.size()) {  // damaged: a new key replaces it
        sodium_memzero(bytes.data(), bytes.size());
        return R(std::nullopt);
    }
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    sodium_memzero(bytes.data(), bytes.size());
    return R(key);
}

Status Protector::writeKeyFile(const Key& key) const {
    if (!keyFile_) return Status::failure(kNoDataFolder);
    // Parent folders are created first so that a first run can write the key.
    if (auto made = files_.createFolders(keyFile_->parent_path()); !made) return made;
    return files_.replaceFile(*keyFile_, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool Protector::keyIsInSecretStore() const {
    if (!keyFile_) return false;
    // Without a key file path nothing can be noted, so the answer is false.
    auto note = files_.readFile(notePath(*keyFile_), 4096);
    // A note that cannot be read may still be there: never risk a second key.
    return !note || note->has_value();
}

void Protector::noteKeyIsInSecretStore() const {
    // Best effort: failures to create the folder or write the note are ignored.
    if (!keyFile_ || !files_.createFolders(keyFile_->parent_path())) return;
    files_.replaceFile(notePath(*keyFile_), "The protection key is kept in the system's secret store.\n");
}

Status Protector::loadKey() {
    // A loaded key is reused, so the store and disk are consulted only until one load succeeds.
    if (key_) return success();

    auto lookup = platform::SecretStore::Lookup::Unavailable;
    std::string stored;
    // With no secret store the lookup stays Unavailable. Missing therefore only ever comes from a
    // real store, which makes the secrets_ call below safe to reach.
    if (secrets_) lookup = secrets_->lookup(stored);
    std::optional<Key> fromStore;
    if (lookup == platform::SecretStore::Lookup::Found) {
        auto bytes = fromBase64(stored);
        sodium_memzero(stored.data(), stored.size());
        if (bytes && bytes->size() == Key{}.size()) {
            fromStore.emplace();
            std::copy(bytes->begin(), bytes->end(), fromStore->begin());
        } else {
            // A stored entry that is not valid base64 of 32 bytes is treated as missing, so a key
            // will be stored over it.
            lookup = platform::SecretStore::Lookup::Missing;  // damaged entry: replace it
        }
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
    }

    auto fromFile = readKeyFile();
    if (fromStore) {
        key_ = fromStore;
        // A key file that differs from the store's key is kept as olderKey_, so texts sealed with
        // it still open.
        if (fromFile && *fromFile && **fromFile != *fromStore) olderKey_ = **fromFile;
        if (!keyIsInSecretStore()) noteKeyIsInSecretStore();
        sodium_memzero(fromStore->data(), fromStore->size());
        return success();
    }
    // A failed file read matters only when the store gave no usable key.
    if (!fromFile) return Status::failure("Не удалось прочитать ключ защиты: " + fromFile.error());

    if (lookup == platform::SecretStore::Lookup::Unavailable) {
        if (*fromFile) {
            key_ = **fromFile;
            return success();
        }
        // The key is in the store, which does not answer now: wait for it (the next
        // call asks again) instead of making a second key.
        if (keyIsInSecretStore()) return Status::failure(kStoreSilent);
    }

    // An existing file key is reused so that texts already sealed with it stay readable after it
    // moves into the store.
    Key key{};
    if (*fromFile) key = **fromFile;
    else randombytes_buf(key.data(), key.size());

    if (lookup == platform::SecretStore::Lookup::Missing) {
        std::string encoded = toBase64(key.data(), key.size());
        bool stored = secrets_->store(encoded);
        sodium_memzero(encoded.data(), encoded.size());
        if (stored) {
            noteKeyIsInSecretStore();
            // The key now lives in the secret store; once the note says so, do not
            // leave a copy on disk.
            if (*fromFile && keyIsInSecretStore()) files_.removeFile(*keyFile_);
            key_ = key;
            sodium_memzero(key.data(), key.size());
            return success();
        }
    }
    // A new key that could not go into the store is written to the key file. An existing file key
    // is already on disk and is not written again.
    if (!*fromFile) {
        if (auto written = writeKeyFile(key); !written) {
            sodium_memzero(key.data(), key.size());
            return Status::failure("Не удалось сохранить ключ защиты: " + written.error());
        }
    }
    key_ = key;
    sodium_memzero(key.data(), key.size());
    return success();
}

Result<std::string> Protector::protect(std::string_view plain) {
    if (auto ok = loadKey(); !ok) return Result<std::string>::failure(ok.error());
    // Layout: 24-byte nonce, then 16-byte MAC and ciphertext. For example, 10 bytes of plain text
    // make a 50-byte box, whose 68 base64 characters plus "v1:" give 71.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    // Each call draws a fresh random nonce, so the same text seals differently every time.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key_->data());
    return std::string(kPrefix) + toBase64(box.data(), box.size());
}

Result<std::string> Protector::unprotect(std::string_view text) {
    // The format is checked before loadKey, so unreadable text never touches the store or the
    // disk.
    if (!text.starts_with(kPrefix)) return Result<std::string>::failure(kUnreadable);
    auto box = fromBase64(text.substr(kPrefix.size()));
    // 40 bytes is the minimum, a nonce plus MAC with empty text, which opens to an empty string.
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return Result<std::string>::failure(kUnreadable);
    if (auto ok = loadKey(); !ok) return Result<std::string>::failure(ok.error());
    std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    auto open = [&](const Key& key) {
        return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                          box->data() + crypto_secretbox_NONCEBYTES,
                                          box->size() - crypto_secretbox_NONCEBYTES, box->data(), key.data()) == 0;
    };
    // The current key is tried first and the older file key second. A wrong key and damaged text
    // give the same message.
    if (!open(*key_) && !(olderKey_ && open(*olderKey_))) return Result<std::string>::failure(kUnreadable);
    return plain;
}

}  // namespace velmora
