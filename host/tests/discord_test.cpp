/*
 * Runs DiscordRpc over UnixDiscordPipe against a local Unix socket server. The server accepts one
 * connection, reads the handshake and, unless told not to, replies with READY. Each frame is an
 * 8-byte header of two little-endian 32-bit numbers, opcode then payload length, followed by the
 * JSON payload. The tests check exact frame bytes, error texts after a closed peer, a silent peer
 * or a cut-off send, and the folders searched for the socket.
 */
#include "core/Discord.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "TestSupport.h"
#include "platform/linux/UnixDiscordPipe.h"

using namespace velmora;
using platform::UnixDiscordPipe;

namespace {

// Low byte first: 48 becomes the bytes 0x30, 0, 0, 0.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// If bind or listen fails, the test fails, but the descriptor is still returned.
int listenAt(const std::filesystem::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// Loops because recv may return fewer bytes than asked. On end of stream or an error it returns
// what it has, so a short result signals a cut.
std::string readExact(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return out.substr(0, got);
        got += static_cast<size_t>(r);
    }
    return out;
}

// The length is built from bytes 7 down to 4, most significant first. A header of 01 00 00 00 2f
// 00 00 00 gives 47. A short header is returned alone.
std::string readFrame(int fd) {
    std::string header = readExact(fd, 8);
    if (header.size() != 8) return header;
    std::uint32_t len = 0;
    for (int i = 7; i >= 4; --i) len = (len << 8) | static_cast<unsigned char>(header[i]);
    return header + readExact(fd, len);
}

// A stand-in for the Discord client: answers the handshake with a READY frame.
struct FakeDiscord {
    TempDir dir;
    int listener;
    int peer = -1;
    std::string handshake;
    std::thread thread;

    // The accept, the handshake read and the reply run on their own thread so the client can
    // connect from the test thread. With answer false, no READY is ever sent.
    explicit FakeDiscord(int number, bool answer = true) {
        listener = listenAt(dir.path() / ("discord-ipc-" + std::to_string(number)));
        thread = std::thread([this, answer] {
            peer = accept(listener, nullptr, nullptr);
            handshake = readFrame(peer);
            if (answer) {
                const std::string ready = R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})";
                std::string frame = le32(1) + le32(static_cast<std::uint32_t>(ready.size())) + ready;
                send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
            }
        });
    }
    // Joining makes peer and handshake safe to read from the test thread, so call it before using
    // either.
    void waitHandshake() {
        if (thread.joinable()) thread.join();
    }
    // The thread is joined before the descriptors it used are closed. A test that closes peer
    // itself sets it to -1.
    ~FakeDiscord() {
        waitHandshake();
        if (peer >= 0) close(peer);
        close(listener);
    }
};

}  // namespace

TEST(Discord, HandshakeAndActivityFramesByteForByte) {
    FakeDiscord discord(1);
    // discord-ipc-0 is left over from a client that has gone: it must be skipped.
    close(listenAt(discord.dir.path() / "discord-ipc-0"));

    DiscordRpc rpc("1234567890123456789", "Velmora", getpid());
    rpc.connect(std::make_unique<UnixDiscordPipe>(std::vector{discord.dir.path()}));
    discord.waitHandshake();
    ASSERT_TRUE(rpc.connected());
    const std::string hello = R"({"v":1,"client_id":"1234567890123456789"})";
    EXPECT_EQ(discord.handshake, le32(0) + le32(hello.size()) + hello);

    ASSERT_TRUE(rpc.updateActivity("Смотрит аниме в 4К", "на velmora.app", "your_image_key"));
    const std::string frame = readFrame(discord.peer);
    ASSERT_GE(frame.size(), 8u);
    // Handshake frames use opcode 0, as checked above; command frames use opcode 1.
    EXPECT_EQ(frame.substr(0, 4), le32(1));
    EXPECT_EQ(frame.substr(4, 4), le32(frame.size() - 8));

    // The nonce must be a lowercase version 4 UUID. It differs on each call, so the captured value
    // is spliced into the expected payload.
    const std::regex nonce(R"("nonce":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\"})");
    std::smatch match;
    const std::string payload = frame.substr(8);
    ASSERT_TRUE(std::regex_search(payload, match, nonce)) << payload;
    // The payload carries the pid, state, details and image key, with the name given at
    // construction as the image text.
    EXPECT_EQ(payload, R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(getpid()) +
                           R"(,"activity":{"state":"на velmora.app","details":"Смотрит аниме в 4К",)"
                           R"("assets":{"large_image":"your_image_key","large_text":"Velmora"}}},"nonce":")" +
                           match[1].str() + R"("})");

    ASSERT_TRUE(rpc.updateActivity("Смотрит Ван Пис", "1 серия (AniLibria)", "your_image_key"));
    const std::string second = readFrame(discord.peer).substr(8);
    std::smatch secondMatch;
    ASSERT_TRUE(std::regex_search(second, secondMatch, nonce));
    EXPECT_NE(secondMatch[1].str(), match[1].str());
}

TEST(Discord, ClosedPeerGivesThePipeErrorEveryTime) {
    FakeDiscord discord(0);
    DiscordRpc rpc("1234567890123456789", "Velmora", getpid());
    rpc.connect(std::make_unique<UnixDiscordPipe>(std::vector{discord.dir.path()}));
    discord.waitHandshake();
    ASSERT_TRUE(rpc.connected());
    shutdown(discord.peer, SHUT_RDWR);
    close(discord.peer);
    discord.peer = -1;

    // The second round shows that the same error text repeats after the first failure.
    for (int i = 0; i < 2; ++i) {
        auto result = rpc.updateActivity("d", "s", "your_image_key");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Broken pipe (os error 32)");
    }
}

TEST(Discord, NoPeerOrNoAnswerLeavesTheClientUninitialized) {
    TempDir empty;
    DiscordRpc none("1234567890123456789", "Velmora", getpid());
    none.connect(std::make_unique<UnixDiscordPipe>(std::vector{empty.path()}));
    EXPECT_FALSE(none.connected());
    auto result = none.updateActivity("d", "s", "your_image_key");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Discord RPC client is not initialized");

    FakeDiscord silent(0, /*answer=*/false);
    DiscordRpc rpc("1234567890123456789", "Velmora", getpid());
    // The pipe's 200 ms limit ends the wait for the missing READY quickly.
    rpc.connect(std::make_unique<UnixDiscordPipe>(std::vector{silent.dir.path()}, std::chrono::milliseconds(200)));
    EXPECT_FALSE(rpc.connected());
    EXPECT_EQ(rpc.updateActivity("d", "s", "i").error(), "Discord RPC client is not initialized");
}

TEST(Discord, FoldersFollowTheRuntimeFolder) {
    // Every variable the list depends on is pinned. TMP and TEMP are empty and do not appear, so
    // TMPDIR and then /tmp follow the runtime folder and its two subfolders.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    ScopedEnv tmp("TMP", ""), temp("TEMP", "");
    {
        ScopedEnv noOverride("VELMORA_DISCORD_IPC_DIR", "");
        EXPECT_EQ(platform::discordIpcFolders(),
                  (std::vector<std::filesystem::path>{"/run/user/1000", "/run/user/1000/snap.discord",
                                                      "/run/user/1000/app/com.discordapp.Discord", "/var/tmp",
                                                      "/tmp"}));
    }
    ScopedEnv only("VELMORA_DISCORD_IPC_DIR", "/tmp/fake-discord");
    EXPECT_EQ(platform::discordIpcFolders(), std::vector<std::filesystem::path>{"/tmp/fake-discord"});
}

// A Discord client that stops reading: the send times out part-way through a
// frame. The rest of the stream would be garbled, so the connection ends there,
// and later updates report the pipe error.
TEST(Discord, WriteCutShortEndsTheConnection) {
    FakeDiscord discord(0);
    DiscordRpc rpc("1234567890123456789", "Velmora", getpid());
    rpc.connect(std::make_unique<UnixDiscordPipe>(std::vector{discord.dir.path()}, std::chrono::milliseconds(200)));
    discord.waitHandshake();
    ASSERT_TRUE(rpc.connected());

    // 8 << 20 is 8,388,608 bytes. The peer does not read, so the 200 ms send limit expires
    // part-way through the frame.
    const std::string huge(8 << 20, 'x');  // far more than the socket buffers hold
    auto cut = rpc.updateActivity(huge, "s", "your_image_key");
    ASSERT_FALSE(cut);
    // The timed-out send reports EAGAIN. The connection is then dropped, so the next update
    // reports EPIPE.
    EXPECT_EQ(cut.error(), "Resource temporarily unavailable (os error 11)");
    auto next = rpc.updateActivity("d", "s", "your_image_key");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "Broken pipe (os error 32)");

    // The peer gets the cut-off start of the frame, then the end of the stream.
    timeval wait{2, 0};  // without the end of the stream, give up instead of hanging
    setsockopt(discord.peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = recv(discord.peer, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
    EXPECT_GT(received.size(), 8u);
    EXPECT_LT(received.size(), huge.size());
    // A zero-length read shows the client ended the stream, rather than the 2 s timeout ending the
    // loop.
    EXPECT_EQ(recv(discord.peer, buffer, sizeof buffer, 0), 0);
}
