/*
 * Tests FileStore, which reads and writes named text files in a "cache" folder under a data
 * folder. It runs against the real POSIX file system inside a temporary directory. Each test
 * builds a fresh store through the fixture, writes or plants files beside it, and then checks both
 * the returned result or error text and what is left on disk. The cases cover byte-exact round
 * trips, replacing longer content, UTF-8 checking on read, refused names, entries that are not
 * regular files, a write cut off by the file size limit, and a store whose data folder is absent
 * or cannot be created.
 */
#include "core/FileStore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "TestSupport.h"
#include "platform/linux/PosixFileSystem.h"

using velmora::FileStore;
using velmora::platform::PosixFileSystem;

namespace {

// Reads the whole file as raw bytes, with no text conversion, so disk contents can be compared
// with exactly what was written; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Members are built in declaration order. The temporary dir therefore exists before data is
// derived from it, and files exists before store takes it. Reordering them would build the store
// from an unset path or an unbuilt file system.
struct FileStoreTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path data = dir.path() / "app.velmora.desktop";
    PosixFileSystem files;
    FileStore store{files, data};
};

}  // namespace

// The cache folder appears after nothing but a read, even though no file is there; the error is
// the store's fixed text for a missing file.
TEST_F(FileStoreTest, FirstReadCreatesTheCacheFolderAndFindsNothing) {
    auto result = store.read("userinfo.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Файл не найден");
    EXPECT_TRUE(std::filesystem::is_directory(data / "cache"));
}

TEST_F(FileStoreTest, RoundTripIsByteExact) {
    // The text holds Cyrillic, quotes and inner line ends but no trailing newline, so any
    // re-encoding would make the disk bytes differ from it.
    const std::string text = "{\n  \"title\": \"Атака титанов\",\n  \"list\": [\n    1,\n    2\n  ]\n}";
    ASSERT_TRUE(store.write("animes.json", text));
    EXPECT_EQ(slurp(data / "cache" / "animes.json"), text);  // no BOM, no added line end
    auto back = store.read("animes.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
}

TEST_F(FileStoreTest, EmptyDataMakesAnEmptyFile) {
    ASSERT_TRUE(store.write("home_0.json", ""));
    EXPECT_TRUE(std::filesystem::exists(data / "cache" / "home_0.json"));
    auto back = store.read("home_0.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "");
}

// A 1000-byte write followed by a 2-byte write must leave exactly "[]". This shows the old file is
// truncated or replaced, not overwritten in place.
TEST_F(FileStoreTest, ShorterTextReplacesLongerOne) {
    ASSERT_TRUE(store.write("users.json", std::string(1000, 'x')));
    ASSERT_TRUE(store.write("users.json", "[]"));
    EXPECT_EQ(*store.read("users.json"), "[]");
}

// Each byte string is written straight to disk, bypassing write, so only read's own check can
// catch it; every one must fail with the same message.
TEST_F(FileStoreTest, InvalidUtf8IsReported) {
    std::filesystem::create_directories(data / "cache");
    for (std::string bytes : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        std::ofstream(data / "cache" / "bad.json", std::ios::binary) << bytes;
        auto result = store.read("bad.json");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "stream did not contain valid UTF-8");
    }
}

// A directory standing at the file's name makes both read and write fail with the OS message plus
// errno, here 21 (EISDIR on Linux).
TEST_F(FileStoreTest, FolderInPlaceOfFileGivesTheSystemError) {
    std::filesystem::create_directories(data / "cache" / "animes.json");
    auto read = store.read("animes.json");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Is a directory (os error 21)");
    auto write = store.write("animes.json", "[]");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "Is a directory (os error 21)");
}

TEST_F(FileStoreTest, NamesWithFolderPartsAreRefused) {
    // secret.json is written first so the final read can show that no refused name reached or
    // overwrote it.
    ASSERT_TRUE(store.write("secret.json", "keep"));
    // The list covers an empty name, dot names, parent steps, both slash kinds, an absolute path,
    // a trailing slash, and an embedded NUL. The NUL name is built with an explicit length of 3 so
    // the NUL is not cut off.
    const std::string names[] = {"", ".", "..", "../x.json", "a/b.json", "/etc/passwd", "..\\x.json",
                                 std::string("a\0b", 3), "cache/"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto read = store.read(name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Недопустимое имя файла");
        auto write = store.write(name, "x");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error(), "Недопустимое имя файла");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json"));
    EXPECT_EQ(*store.read("secret.json"), "keep");
}

TEST_F(FileStoreTest, FailedWriteKeepsTheOldContent) {
    ASSERT_TRUE(store.write("local-storage.json", "{\"old\": true}"));

    // Let the file system refuse a large write (file size limit) part-way through.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    auto result = store.write("local-storage.json", std::string(100000, 'n'));
    // The limit and the handler are restored before any assertion, because a failing ASSERT
    // returns early and would leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large (os error 27)");
    // The old content survives and the cache holds exactly one entry, so neither partial data nor
    // a temporary file remains after the failure.
    EXPECT_EQ(*store.read("local-storage.json"), "{\"old\": true}");
    // No temporary file is left behind.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data / "cache")) ++count;
    EXPECT_EQ(count, 1u);
}

// What sits at a name in the cache folder is not always a file the store wrote:
// none of these may block the read or lead it elsewhere.
TEST_F(FileStoreTest, OnlyRegularFilesAreRead) {
    const auto cache = data / "cache";
    std::filesystem::create_directories(cache);
    std::ofstream(dir.path() / "outside.txt") << "not for the page";
    // A FIFO would block an ordinary open or read until a writer appears; the expected result is a
    // prompt error instead.
    ASSERT_EQ(mkfifo((cache / "fifo.json").c_str(), 0600), 0);
    // Reading /dev/zero would never end. The ELOOP text (40) expected for both links is what open
    // reports when it refuses to follow a final symbolic link.
    std::filesystem::create_symlink("/dev/zero", cache / "zero.json");
    std::filesystem::create_symlink(dir.path() / "outside.txt", cache / "link.json");
    std::ofstream(cache / "huge.json").close();
    // resize_file makes a sparse file one byte past kMaxFileSize, so the size limit is hit without
    // writing that much data.
    std::filesystem::resize_file(cache / "huge.json", FileStore::kMaxFileSize + 1);  // sparse
    const std::pair<const char*, const char*> cases[] = {
        {"fifo.json", "Это не обычный файл"},
        {"zero.json", "Too many levels of symbolic links (os error 40)"},
        {"link.json", "Too many levels of symbolic links (os error 40)"},
        {"huge.json", "File too large (os error 27)"},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        auto read = store.read(name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), error);
    }
    // A write replaces the link itself and leaves its target alone.
    ASSERT_TRUE(store.write("link.json", "[]"));
    EXPECT_EQ(slurp(dir.path() / "outside.txt"), "not for the page");
    EXPECT_EQ(*store.read("link.json"), "[]");
}

// With std::nullopt as the data folder, both read and write fail with the same fixed message.
TEST(FileStore, NoDataFolder) {
    PosixFileSystem files;
    FileStore store(files, std::nullopt);
    EXPECT_EQ(store.read("userinfo.json").error(), "Не удалось получить путь к AppData");
    EXPECT_EQ(store.write("userinfo.json", "{}").error(), "Не удалось получить путь к AppData");
}

// A regular file placed where the data folder should be makes cache creation fail with ENOTDIR
// (20), reported after a prefix that names the cache folder.
TEST(FileStore, CacheFolderCannotBeCreated) {
    TempDir dir;
    std::ofstream(dir.path() / "blocker") << "a file where the data folder should be";
    PosixFileSystem files;
    FileStore store(files, dir.path() / "blocker");
    auto result = store.read("userinfo.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Не удалось создать папку cache: Not a directory (os error 20)");
}
