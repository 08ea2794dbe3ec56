/*
 * Speaks the Discord IPC protocol. Each frame is an 8-byte little-endian header (opcode, payload
 * length) followed by a JSON payload. `DiscordRpc::connect` takes a pipe, sends the handshake and
 * reads the whole answer, and keeps the pipe only if every step succeeds. `updateActivity` then
 * sends SET_ACTIVITY frames with a fresh random nonce. A mutex guards the pipe, so calls from
 * different threads do not interleave frames.
 */
#include "core/Discord.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace velmora {

namespace {

// Caps the handshake answer at 1 MiB, so a bad length field cannot make `connect` read an
// unbounded amount.
constexpr std::size_t kMaxAnswer = 1 << 20;

// Writes the least significant byte first: 5 becomes the bytes 05 00 00 00.
void putLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads four bytes with bytes[0] as the least significant, so the view must hold at least four
// bytes.
std::uint32_t getLe32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// ordered_json keeps keys in insertion order, so payloads go out with "cmd", "args" and "nonce" in
// that order.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string discordFrame(DiscordOp op, std::string_view payload) {
    std::string frame;
    frame.reserve(8 + payload.size());
    putLe32(frame, static_cast<std::uint32_t>(op));
    putLe32(frame, static_cast<std::uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

std::string handshakePayload(std::string_view appId) {
    return dump(nlohmann::ordered_json{{"v", 1}, {"client_id", appId}});
}

std::string setActivityPayload(long pid, const Activity& a, std::string_view nonce) {
    nlohmann::ordered_json assets{{"large_image", a.largeImage}};
    // "large_text" is sent only when it is set.
    if (!a.largeText.empty()) assets["large_text"] = a.largeText;
    nlohmann::ordered_json activity{{"state", a.state}, {"details", a.details}, {"assets", assets}};
    return dump(nlohmann::ordered_json{
        {"cmd", "SET_ACTIVITY"},
        {"args", {{"pid", pid}, {"activity", activity}}},
        {"nonce", nonce},
    });
}

std::string uuidV4() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Sets the version nibble to 4 and the top variant bits to 10, as UUID version 4 requires.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

DiscordRpc::DiscordRpc(std::string appId, std::string largeText, long processId)
    : appId_(std::move(appId)), largeText_(std::move(largeText)), processId_(processId) {}

void DiscordRpc::connect(std::unique_ptr<platform::DiscordPipe> pipe) {
    std::lock_guard lock(mutex_);
    // A second connect while a pipe is held, a null pipe, and a pipe that fails to open are each
    // ignored.
    if (pipe_ || !pipe || !pipe->open()) return;
    if (!pipe->write(discordFrame(DiscordOp::Handshake, handshakePayload(appId_)))) return;
    auto header = pipe->read(8);
    if (!header) return;
    // Header bytes 4 to 7 hold the answer's length. The body is read only to consume it, and its
    // content is not inspected.
    const std::uint32_t length = getLe32(std::string_view(*header).substr(4));
    if (length > kMaxAnswer || !pipe->read(length)) return;
    // The pipe is stored only after the handshake fully succeeds. On any earlier return the
    // unique_ptr destroys it and the client stays unconnected.
    pipe_ = std::move(pipe);
}

bool DiscordRpc::connected() const {
    std::lock_guard lock(mutex_);
    return pipe_ != nullptr;
}

Status DiscordRpc::updateActivity(const std::string& details, const std::string& state, const std::string& largeImage) {
    std::lock_guard lock(mutex_);
    if (!pipe_) return Status::failure("Discord RPC client is not initialized");
    const Activity activity{details, state, largeImage, largeText_};
    return pipe_->write(discordFrame(DiscordOp::Frame, setActivityPayload(processId_, activity, uuidV4())));
}

}  // namespace velmora
