#include "core/Protector.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmora {

namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr const char* kUnreadable = "Не удалось расшифровать текст";
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

std::string toBase64(const unsigned char* data, size_t size) {
    std::string out(sodium_base64_encoded_len(size, kBase64), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, kBase64);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
    std::vector<unsigned char> out(text.size());
    size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end, kBase64) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

Protector::Protector(platform::SecretStore* secrets, std::optional<std::filesystem::path> keyFile)
    : secrets_(secrets), keyFile_(std::move(keyFile)) {}

Protector::~Protector() {
    if (key_) sodium_memzero(key_->data(), key_->size());
}

Result<std::optional<Protector::Key>> Protector::readKeyFile() const {
    using R = Result<std::optional<Key>>;
    if (!keyFile_) return R(std::nullopt);
    int fd = ::open(keyFile_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? R(std::nullopt) : R::failure(osErrorText(errno));
    Key key{};
    ssize_t n = ::read(fd, key.data(), key.size());
    unsigned char extra;
    bool exact = n == static_cast<ssize_t>(key.size()) && ::read(fd, &extra, 1) == 0;
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!exact) return R(std::nullopt);  // damaged: a new key replaces it
    return R(key);
}

Status Protector::writeKeyFile(const Key& key) const {
    if (!keyFile_) return Status::failure("Не удалось получить путь к AppData");
    std::error_code ec;
    std::filesystem::create_directories(keyFile_->parent_path(), ec);
    if (ec) return Status::failure(osErrorText(ec.value()));
    std::string temp = keyFile_->string() + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return Status::failure(osErrorText(errno));
    auto fail = [&](int code) {
        ::unlink(temp.c_str());
        return Status::failure(osErrorText(code ? code : EIO));
    };
    if (::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        return fail(code);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), keyFile_->c_str()) != 0) return fail(errno);
    return success();
}

Status Protector::loadKey() {
    if (key_) return success();

    auto lookup = platform::SecretStore::Lookup::Unavailable;
    std::string stored;
    if (secrets_) lookup = secrets_->lookup(stored);
    if (lookup == platform::SecretStore::Lookup::Found) {
        auto bytes = fromBase64(stored);
        sodium_memzero(stored.data(), stored.size());
        if (bytes && bytes->size() == Key{}.size()) {
            key_.emplace();
            std::copy(bytes->begin(), bytes->end(), key_->begin());
            sodium_memzero(bytes->data(), bytes->size());
            return success();
        }
        lookup = platform::SecretStore::Lookup::Missing;  // damaged entry: replace it
    }

    auto fromFile = readKeyFile();
    if (!fromFile) return Status::failure("Не удалось прочитать ключ защиты: " + fromFile.error());
    Key key{};
    if (*fromFile) key = **fromFile;
    else randombytes_buf(key.data(), key.size());

    if (lookup == platform::SecretStore::Lookup::Missing) {
        std::string encoded = toBase64(key.data(), key.size());
        bool stored = secrets_->store(encoded);
        sodium_memzero(encoded.data(), encoded.size());
        if (stored) {
            // The key now lives in the secret store; do not leave a copy on disk.
            if (*fromFile) ::unlink(keyFile_->c_str());
            key_ = key;
            sodium_memzero(key.data(), key.size());
            return success();
        }
    }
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
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key_->data());
    return std::string(kPrefix) + toBase64(box.data(), box.size());
}

Result<std::string> Protector::unprotect(std::string_view text) {
    if (!text.starts_with(kPrefix)) return Result<std::string>::failure(kUnreadable);
    auto box = fromBase64(text.substr(kPrefix.size()));
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return Result<std::string>::failure(kUnreadable);
    if (auto ok = loadKey(); !ok) return Result<std::string>::failure(ok.error());
    std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   box->data() + crypto_secretbox_NONCEBYTES,
                                   box->size() - crypto_secretbox_NONCEBYTES, box->data(), key_->data()) != 0)
        return Result<std::string>::failure(kUnreadable);
    return plain;
}

}  // namespace velmora
