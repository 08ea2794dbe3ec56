/*
 * Exercises the updater's building blocks: minisign signature checks, version ordering, RFC 3339
 * dates, endpoint templates, manifest parsing, allowed update addresses, restart arguments and the
 * ownership rules for self-update. The signature tests run the real minisign tool in a fresh
 * folder to make two key pairs and a prehashed and a legacy signature of a fixed 20000-byte
 * package. Keys and signatures go to the code under test as Base64 of the whole file. Tampered
 * variants are built from these genuine files, so each refusal tests exactly one change.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "core/Minisign.h"
#include "core/Updater.h"

using namespace velmora;

namespace {

// Returns the file's raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& data) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before minisign reads it.
    std::ofstream(path, std::ios::binary) << data;
}

// Standard padded Base64 of arbitrary bytes, the form in which the tests hand whole key and
// signature files to the verifier.
std::string base64(const std::string& data) {
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts a terminating NUL, so it is dropped; for example, 3 input
    // bytes give a length of 5 and leave "xxxx".
    out.resize(out.size() - 1);
    return out;
}

// The signature file with the second algorithm byte of its signature line set to `to`.
std::string swapAlgorithm(const std::string& sigFile, char to) {
    // The signature line is the text between the first and second newline, after the untrusted
    // comment line.
    const auto start = sigFile.find('\n') + 1;
    const auto end = sigFile.find('\n', start);
    const std::string line = sigFile.substr(start, end - start);
    // Decoded Base64 is always shorter than its text, so a buffer the size of the line is always
    // large enough.
    std::string bytes(line.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), line.data(), line.size(), nullptr,
                      &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    bytes[1] = to;
    // Only the signature line is re-encoded; the comment lines before and after it are kept byte
    // for byte. The result is raw file text, so callers Base64 it again.
    return sigFile.substr(0, start) + base64(bytes) + sigFile.substr(end);
}

// Keys and signatures made by the minisign tool itself, in a fresh folder.
class MinisignFiles : public ::testing::Test {
protected:
    // libsodium must be set up once before base64() or crypto_generichash run; a negative result
    // fails the whole suite.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    void SetUp() override {
        // The test fails rather than skips when the minisign tool is not on PATH.
        ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "minisign is missing (./dev build installs it)";
        package = std::string(20000, '\0');
        // The bytes follow a fixed pattern of i*7+3 modulo 256, for example 3, 10, 17, and
        // wrapping to 6 at i=37. This keeps the package the same on every run.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + 3);
        writeFile(dir.path() / "package", package);
        // The "other" pair is used only to sign nothing and to act as the wrong key.
        generateKey("key");
        generateKey("other");
        // Without -l minisign makes the prehashed kind; the trusted comments differ so each
        // signature can be recognised.
        sign("-m", "prehashed.minisig", "velmora 9.9.9");
        sign("-l -m", "legacy.minisig", "velmora 9.9.9 legacy");
    }

    void generateKey(const std::string& name) {
        // -W makes a key with no password, so key generation needs no prompt.
        run("minisign -G -W -p " + name + ".pub -s " + name + ".key");
    }
    void sign(const std::string& flags, const std::string& out, const std::string& comment) {
        // -x names the signature file and -t sets the trusted comment, which the global signature
        // covers.
        run("minisign -S -s key.key " + flags + " package -x " + out + " -t '" + comment + "'");
    }
    void run(const std::string& command) {
        // Runs inside the temporary folder, silences all output and reads stdin from /dev/null so
        // that a prompt cannot hang the test.
        const std::string line = "cd '" + dir.path().string() + "' && " + command + " >/dev/null 2>&1 </dev/null";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
    std::string file(const std::string& name) { return readFile(dir.path() / name); }
    // Base64 of the whole file, the form verifySignature and SignatureCheck::prepare take for both
    // keys and signatures.
    std::string b64(const std::string& name) { return base64(file(name)); }

    TempDir dir;
    std::string package;
};

TEST_F(MinisignFiles, AcceptsOnlyTheSignedFileUnderTheRightKey) {
    const std::string key = b64("key.pub");
    EXPECT_EQ(key.size(), 152u);
    std::string flipped = package;
    // Flips the lowest bit of a single byte in the middle of the package.
    flipped[12345] ^= 0x01;
    std::string tamperedComment = file("prehashed.minisig");
    // Changes one letter inside the trusted comment, which lies under the global signature but not
    // under the signature of the data.
    tamperedComment[tamperedComment.find("velmora 9") + 1] ^= 0x01;
    std::string garbled = b64("prehashed.minisig");
    // '*' is not in the Base64 alphabet.
    garbled[10] = '*';
    // The algorithm bytes lie outside the global signature: a server can turn
    // one kind into the other without breaking it.
    const std::string toLegacy = swapAlgorithm(file("prehashed.minisig"), 'd');
    const std::string toPrehashed = swapAlgorithm(file("legacy.minisig"), 'D');
    // The prehashed signature covers this hash; made into a legacy one, it would
    // pass for a "file" that is just the hash.
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);

    // Each case gives the data, the signature file and the key file, both Base64, and whether the
    // data must be accepted.
    struct Case {
        const char* name;
        std::string data, signature, key;
        bool ok;
    } cases[] = {
        {"prehashed", package, b64("prehashed.minisig"), key, true},
        {"legacy (\"Ed\") refused", package, b64("legacy.minisig"), key, false},
        {"prehashed made legacy, the hash served as the file", digest, base64(toLegacy), key, false},
        {"prehashed made legacy, the package itself", package, base64(toLegacy), key, false},
        {"legacy made prehashed", package, base64(toPrehashed), key, false},
        {"prehashed, one byte of the package flipped", flipped, b64("prehashed.minisig"), key, false},
        {"prehashed, truncated package", package.substr(1), b64("prehashed.minisig"), key, false},
        {"one byte of the trusted comment flipped", package, base64(tamperedComment), key, false},
        {"wrong key", package, b64("prehashed.minisig"), b64("other.pub"), false},
        {"malformed Base64 of the signature", package, garbled, key, false},
        {"malformed Base64 of the key", package, b64("prehashed.minisig"), key.substr(0, 151) + "!", false},
        {"key file given as the signature", package, key, key, false},
        {"empty signature", package, "", key, false},
        {"no key", package, b64("prehashed.minisig"), "", false},
    };
    // Every refusal must also give a non-empty reason, so a failed update can be explained.
    for (const auto& c : cases) {
        auto verdict = verifySignature(c.data, c.signature, c.key);
        EXPECT_EQ(verdict.ok(), c.ok) << c.name << ": " << verdict.error();
        if (!c.ok) EXPECT_FALSE(verdict.error().empty()) << c.name;
    }
}

TEST_F(MinisignFiles, ChecksPiecewiseAndFailsEarlyOnAWrongKeyOrComment) {
    // prepare reads the signature and key before any data, so a bad key or signature kind shows up
    // before the download starts.
    auto check = SignatureCheck::prepare(b64("prehashed.minisig"), b64("key.pub"));
    ASSERT_TRUE(check) << check.error();
    // The package is fed in slices of 4096 bytes: four full ones, then 3616 bytes, since substr
    // clamps at the end.
    for (std::size_t at = 0; at < package.size(); at += 4096)
        (*check)->update(std::string_view(package).substr(at, 4096));
    // The verdict comes only once every slice has been fed.
    EXPECT_TRUE((*check)->finish());
    // A legacy signature is refused before anything is downloaded.
    auto legacy = SignatureCheck::prepare(b64("legacy.minisig"), b64("key.pub"));
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error(), "Подпись обновления старого вида (без хеша) не принимается");
    // The trusted comment is readable as soon as the check is prepared, before any data is fed.
    EXPECT_EQ((*SignatureCheck::prepare(b64("prehashed.minisig"), b64("key.pub")))->trustedComment(), "velmora 9.9.9");
    auto wrongKey = SignatureCheck::prepare(b64("prehashed.minisig"), b64("other.pub"));
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error(), "Обновление подписано другим ключом");
}

// compareVersions gives -1, 0 or 1, or nullopt when either string is not a strict semantic
// version.
TEST(Versions, CompareAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"0.5.8", "0.5.8", 0},
        {"0.5.9", "0.5.8", 1},
        {"0.6.0", "0.5.10", 1},
        {"0.5.10", "0.5.9", 1},   // numbers, not text
        {"1.0.0", "0.99.99", 1},
        {"1.0.0-rc.1", "1.0.0", -1},  // a pre-release is below its release
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "0.9.9", 1},
        {"1.0.0+build.5", "1.0.0", 0},  // build metadata does not count
        {"123456789012345678901.0.0", "2.0.0", 1},
        {"0.5", "0.5.8", std::nullopt},
        {"v0.5.9", "0.5.8", std::nullopt},
        {"0.05.9", "0.5.8", std::nullopt},
        {"0.5.9-", "0.5.8", std::nullopt},
        {"0.5.9-01", "0.5.8", std::nullopt},
        {"", "0.5.8", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // For every defined case the reversed comparison must give the opposite sign.
        if (c.order) EXPECT_EQ(compareVersions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
}

// checkRfc3339 returns a result that fails with a reason; the good list includes a lowercase "t",
// a fraction, a negative offset, a leap day and a leap second.
TEST(Rfc3339, AcceptsDateTimesAndNamesWhatIsWrong) {
    for (const char* good : {"2026-12-15T14:37:48Z", "2026-12-15t14:37:48.123456+03:00", "2024-02-29T00:00:00-00:30",
                             "2026-06-30T23:59:60Z"})
        EXPECT_TRUE(checkRfc3339(good)) << good;
    // The bad list includes 2025-02-29, which is not a leap day, and hour 24. It also has a
    // missing offset, an empty fraction, a one-digit offset hour and trailing text.
    for (const char* bad : {"", "2026-12-15", "2026-12-15 14:37:48Z", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                            "2026-12-15T24:00:00Z", "2026-12-15T14:37:48", "2026-12-15T14:37:48.Z",
                            "2026-12-15T14:37:48+3:00", "2026-12-15T14:37:48Z trailing", "15.12.2026"}) {
        auto verdict = checkRfc3339(bad);
        EXPECT_FALSE(verdict) << bad;
        EXPECT_FALSE(verdict.error().empty()) << bad;
    }
}

TEST(Endpoint, ReplacesTargetAndArch) {
    // Both placeholders are replaced with the given target and architecture.
    EXPECT_EQ(expandEndpoint("https://u.test/pcapp/{{target}}/{{arch}}/manifest.json", "linux", "x86_64"),
              "https://u.test/pcapp/linux/x86_64/manifest.json");
}

// readManifest takes the HTTP status, the body, the platform key and the current version. It
// returns a failure, or success holding either no offer or an update offer.
TEST(Manifest, AnswersAndErrors) {
    const std::string ok = R"({"version":"0.5.9","notes":"Исправления","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://u.test/p","signature":"c2ln"},"windows-x86_64":{}}})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        // nullopt: no update; "" : an update; otherwise the error text's start
        std::optional<std::string> expect;
    } cases[] = {
        {"204", 204, "", std::nullopt},
        {"newer", 200, ok, ""},
        {"other 2xx", 203, ok, ""},
        {"same version", 200, R"({"version":"0.5.8","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         std::nullopt},
        {"older version", 200, R"({"version":"0.5.7","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         std::nullopt},
        {"pre-release of the current", 200,
         R"({"version":"0.5.8-rc.1","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", std::nullopt},
        {"no pub_date or notes", 200, R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         ""},
        {"404", 404, ok, "the update server answered with status 404"},
        {"500", 500, "", "the update server answered with status 500"},
        {"304", 304, "", "the update server answered with status 304"},
        {"not JSON", 200, "<html>", "the update manifest is not a JSON object"},
        {"missing url", 200, R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
         "the `url` field was not set on the updater response"},
        {"missing signature", 200, R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the `signature` field was not set on the updater response"},
        {"signature not a text", 200, R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":1}}})",
         "the `signature` field was not set on the updater response"},
        {"bad pub_date", 200,
         R"({"version":"1.0.0","pub_date":"1 декабря","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         "invalid value for `pub_date`: "},
        {"missing platform", 200, R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "the platform `linux-x86_64` was not found"},
        {"missing platforms", 200, R"({"version":"1.0.0"})", "the `platforms` field was not set"},
        {"missing version", 200, R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         "the `version` field was not set"},
        {"version not semantic", 200, R"({"version":"1.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
         "invalid value for `version`: "},
    };
    for (const auto& c : cases) {
        auto answer = readManifest(c.status, c.body, "linux-x86_64", "0.5.8");
        // Errors are matched only by their start, because some append the value they reject.
        if (c.expect && !c.expect->empty()) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_TRUE(answer.error().starts_with(*c.expect)) << c.name << ": " << answer.error();
        } else {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            // Among successes, an offer must be present exactly when the case expects one.
            EXPECT_EQ(answer->has_value(), c.expect.has_value()) << c.name;
        }
    }

    auto offer = readManifest(200, ok, "linux-x86_64", "0.5.8");
    ASSERT_TRUE(offer && *offer);
    // updateRecord builds the object sent to the page; the 7 is a request id that is passed
    // through unchanged.
    auto record = updateRecord(**offer, "0.5.8", 7);
    EXPECT_EQ(record["rid"], 7);
    EXPECT_EQ(record["available"], true);
    EXPECT_EQ(record["currentVersion"], "0.5.8");
    EXPECT_EQ(record["version"], "0.5.9");
    EXPECT_EQ(record["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(record["body"], "Исправления");
    // rawJson carries the whole manifest, not only the selected platform entry.
    EXPECT_EQ(record["rawJson"], nlohmann::json::parse(ok));
    EXPECT_EQ((*offer)->url, "https://u.test/p");
    EXPECT_EQ((*offer)->signature, "c2ln");
}

}  // namespace

namespace {

TEST(UpdateAddress, HttpsOrLoopbackHttpOnly) {
    for (const char* good : {"https://updates.velmora.test/p", "HTTPS://u.test:8443/p?x", "http://127.0.0.1:8080/p",
                             "http://127.10.0.3/p", "http://localhost:1/p", "http://[::1]:9/p", "http://u@127.0.0.1/p"})
        EXPECT_TRUE(updateAddressAllowed(good)) << good;
    for (const char* bad : {"http://updates.velmora.test/p", "http://127.0.0.1.evil.test/p", "http://128.0.0.1/p",
                            "http://127.0.0.1@evil.test/p", "http://10.0.0.1/p", "http://[::2]/p", "ftp://127.0.0.1/p",
                            "file:///tmp/p", "https:/u.test/p", "https:///p", "https://u.test/p q", "", "/p"})
        EXPECT_FALSE(updateAddressAllowed(bad)) << bad;
}

TEST(RestartArguments, DropSignInLinksOnly) {
    EXPECT_EQ(restartArguments({"velm://auth?access=A&refresh=R"}), std::vector<std::string>{});
    EXPECT_EQ(restartArguments({"VELM://x/auth?access=A"}), std::vector<std::string>{});
    EXPECT_EQ(restartArguments({"velm://anime?id=5"}), std::vector<std::string>{"velm://anime?id=5"});
    EXPECT_EQ(restartArguments({"--flag", "author"}), (std::vector<std::string>{"--flag", "author"}));
}

TEST(SelfUpdate, RefusedWhenOthersCouldWriteOrOwn) {
    // The modes are st_mode values: 0100000 marks a regular file and 040000 a folder, followed by
    // the permission bits.
    const FileOwnership mine{.uid = 1000, .mode = 0100755}, folder{.uid = 1000, .mode = 040755};
    // The update is allowed only when both the binary and its folder belong to the current uid and
    // no group or other user can write them.
    EXPECT_EQ(selfUpdateRefusal(mine, folder, 1000), std::nullopt);
    struct Case {
        FileOwnership binary, folder;
        const char* why;
    } cases[] = {
        {{1000, 0100775}, folder, "the binary can be written by other users"},
        {{1000, 0100757}, folder, "the binary can be written by other users"},
        {mine, {1000, 040775}, "the binary's folder can be written by other users"},
        {mine, {1000, 041777}, "the binary's folder can be written by other users"},
        {{0, 0100755}, folder, "the binary belongs to another user"},
        {mine, {0, 040755}, "the binary's folder belongs to another user"},
    };
    // Each refusal reason is checked as exact text.
    for (const auto& c : cases) EXPECT_EQ(selfUpdateRefusal(c.binary, c.folder, 1000), c.why) << c.why;
}

}  // namespace
