/*
 * Tests Protector, which seals strings into texts starting with "v1:" and opens them again,
 * keeping its key either in a SecretStore or, with no store or a refusing one, in a key file. Each
 * Protector built over the same PosixFileSystem and key path stands for one run, so a text sealed
 * in one run must open in the next. FakeSecrets lets a test script what the store answers, whether
 * it accepts a key, and how often it was asked to store one. The tests then check where the key
 * ends up and which texts open or are refused.
 */
#include "core/Protector.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "platform/linux/PosixFileSystem.h"

using velmora::Protector;
using Lookup = velmora::platform::SecretStore::Lookup;

namespace {

// In-memory SecretStore whose answer a test changes between runs to model a store that holds a
// key, holds none, or does not answer.
struct FakeSecrets : velmora::platform::SecretStore {
    Lookup answer = Lookup::Missing;
    std::string secret;
    bool accept = true;
    int stores = 0;
    Lookup lookup(std::string& out) override {
        // The output string is written only on Found, so Missing and Unavailable leave the
        // caller's string as it was.
        if (answer == Lookup::Found) out = secret;
        return answer;
    }
    bool store(const std::string& s) override {
        // Refused calls are counted too, so a test can prove the Protector asked to store exactly
        // once.
        ++stores;
        if (!accept) return false;
        secret = s;
        // A successful store also turns answer to Found, so the next lookup returns the saved
        // secret.
        answer = Lookup::Found;
        return true;
    }
};

struct ProtectorTest : ::testing::Test {
    // sodium_init returns 0 or 1 on success; only a negative value means failure.
    ProtectorTest() { EXPECT_GE(sodium_init(), 0); }
    TempDir dir;
    velmora::platform::PosixFileSystem files;
    std::filesystem::path keyFile = dir.path() / "app.velmora.desktop" / "secret.key";
};

}  // namespace

TEST_F(ProtectorTest, RoundTripWithTheFileKeyAcrossRuns) {
    const std::string token = "eyJhbGciOi.JzdWIiOiI.xNTE2MjM5MDIyfQ:1767225600";
    std::string sealed;
    {
        // A null store leaves the key file as the only place for the key.
        Protector protector(nullptr, files, keyFile);
        auto out = protector.protect(token);
        ASSERT_TRUE(out);
        sealed = *out;
        EXPECT_TRUE(sealed.starts_with("v1:"));
        // The sealed text must not carry the token's opening characters in clear.
        EXPECT_EQ(sealed.find("eyJ"), std::string::npos);
        EXPECT_NE(*protector.protect(token), sealed);  // fresh nonce each time
        EXPECT_EQ(*protector.unprotect(sealed), token);
        // Even an empty plaintext seals and opens back to empty.
        EXPECT_EQ(*protector.unprotect(*protector.protect("")), "");
    }
    struct stat st {};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    // Only the owner may read or write the key file, and it holds exactly 32 bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // A fresh Protector stands for the next run and must reuse the key file rather than make a new
    // key.
    Protector nextRun(nullptr, files, keyFile);
    EXPECT_EQ(*nextRun.unprotect(sealed), token);
}

TEST_F(ProtectorTest, TamperedOrForeignTextsAreRefused) {
    Protector protector(nullptr, files, keyFile);
    const std::string sealed = *protector.protect("secret");

    std::string flipped = sealed;
    // Index 10 lies past the three-character prefix, so one changed character in the body must
    // fail authentication.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    std::string foreign;
    {
        TempDir other;
        // A separate key path gives an independent key whose texts the first Protector cannot
        // open.
        Protector otherUser(nullptr, files, other.path() / "secret.key");
        foreign = *otherUser.protect("secret");
    }
    // Every case fails with the same message: tampered, foreign, unprefixed, prefix only,
    // non-base64 body, wrong version tag, truncated and empty.
    for (const std::string& text : {flipped, foreign, std::string("secret"), std::string("v1:"),
                                    std::string("v1:!!!"), std::string("v2:") + sealed.substr(3),
                                    sealed.substr(0, sealed.size() - 4), std::string("")}) {
        SCOPED_TRACE(text);
        auto out = protector.unprotect(text);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "Не удалось расшифровать текст");
    }
}

TEST_F(ProtectorTest, SecretStoreHoldsTheKeyWhenAvailable) {
    FakeSecrets secrets;
    std::string sealed;
    {
        Protector protector(&secrets, files, keyFile);
        sealed = *protector.protect("token");
    }
    // With a working store the key goes there once and no key file is written.
    EXPECT_EQ(secrets.stores, 1);
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    Protector nextRun(&secrets, files, keyFile);
    EXPECT_EQ(*nextRun.unprotect(sealed), "token");
}

TEST_F(ProtectorTest, FileKeyMovesIntoTheSecretStoreOnceItAppears) {
    std::string sealed = *Protector(nullptr, files, keyFile).protect("token");
    ASSERT_TRUE(std::filesystem::exists(keyFile));

    FakeSecrets secrets;
    // The store answers Missing at first, yet by the time unprotect returns the file key has moved
    // into it and the file is gone.
    Protector withStore(&secrets, files, keyFile);
    EXPECT_EQ(*withStore.unprotect(sealed), "token");
    EXPECT_EQ(secrets.answer, Lookup::Found);
    EXPECT_FALSE(std::filesystem::exists(keyFile));
}

TEST_F(ProtectorTest, RefusingSecretStoreFallsBackToTheFile) {
    FakeSecrets secrets;
    // The store refuses, so the key has to stay in the file.
    secrets.accept = false;
    std::string sealed = *Protector(&secrets, files, keyFile).protect("token");
    EXPECT_TRUE(std::filesystem::exists(keyFile));
    // Even with the store silent, the file key still opens the text.
    secrets.answer = Lookup::Unavailable;
    EXPECT_EQ(*Protector(&secrets, files, keyFile).unprotect(sealed), "token");
}

// The key went into the secret store last run; this run the store does not
// answer (locked, timed out). No second key may appear: calls fail until the
// store answers, and then the texts of the last run open again.
TEST_F(ProtectorTest, SilentSecretStoreNeverSplitsTheKey) {
    FakeSecrets secrets;
    const std::string sealed = *Protector(&secrets, files, keyFile).protect("token");
    ASSERT_EQ(secrets.answer, Lookup::Found);
    EXPECT_FALSE(std::filesystem::exists(keyFile));

    secrets.answer = Lookup::Unavailable;
    Protector thisRun(&secrets, files, keyFile);
    // Repeating the failing calls shows that a silent store never leads to a new key being made.
    for (int i = 0; i < 2; ++i) {
        auto opened = thisRun.unprotect(sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Ключ защиты хранится в хранилище секретов, но оно не отвечает");
        EXPECT_FALSE(thisRun.protect("new token"));
    }
    EXPECT_FALSE(std::filesystem::exists(keyFile));
    // stores stays at one: no replacement key was saved.
    EXPECT_EQ(secrets.stores, 1);

    secrets.answer = Lookup::Found;  // it answers again, later in the same run
    EXPECT_EQ(*thisRun.unprotect(sealed), "token");
    EXPECT_EQ(*thisRun.unprotect(*thisRun.protect("new token")), "new token");
}

// A key file made by an earlier run while the store held another key: texts
// sealed with either still open.
TEST_F(ProtectorTest, StrayFileKeyBesideTheStoredKeyStillOpens) {
    FakeSecrets secrets;
    const std::string fromStore = *Protector(&secrets, files, keyFile).protect("store token");
    std::filesystem::remove(keyFile.parent_path() / "secret.keyring");  // as an older build left things
    secrets.answer = Lookup::Unavailable;
    // With the store silent this run seals with a key file, so two different keys now exist.
    const std::string fromFile = *Protector(&secrets, files, keyFile).protect("file token");
    ASSERT_TRUE(std::filesystem::exists(keyFile));

    secrets.answer = Lookup::Found;
    // The next run must try both keys when opening.
    Protector nextRun(&secrets, files, keyFile);
    EXPECT_EQ(*nextRun.unprotect(fromStore), "store token");
    EXPECT_EQ(*nextRun.unprotect(fromFile), "file token");
    // New texts are sealed with the stored key: they open without the file.
    const std::string fresh = *nextRun.protect("fresh");
    std::filesystem::remove(keyFile);
    EXPECT_EQ(*Protector(&secrets, files, keyFile).unprotect(fresh), "fresh");
}
