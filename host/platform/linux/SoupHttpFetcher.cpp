/*
 * Performs GET downloads, optionally of a byte range, through libsoup's blocking API.
 * SoupHttpFetcher hands out SoupHttpSession objects that carry its user agent. Each session makes
 * one SoupSession on its first fetch and keeps one GCancellable for its whole life. fetch()
 * streams the body to the caller's sink in chunks of up to 256 KiB and stops at the first sink
 * failure.
 */
#include "platform/linux/SoupHttpFetcher.h"

#include <libsoup/soup.h>

#include <vector>

namespace velmora::platform {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::string networkError(const GError* error) {
    return std::string("Ошибка сети: ") + (error && error->message ? error->message : "неизвестная ошибка");
}

class SoupHttpSession final : public HttpSession {
public:
    explicit SoupHttpSession(std::string agent) : agent_(std::move(agent)), cancellable_(g_cancellable_new()) {}
    ~SoupHttpSession() override {
        if (session_) g_object_unref(session_);
        g_object_unref(cancellable_);
    }

    // The cancellable is never reset, so after cancel() every later fetch of this session fails as
    // well.
    void cancel() override { g_cancellable_cancel(cancellable_); }

    Status fetch(const std::string& url, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> length,
                 const std::function<Status(std::string_view)>& sink) override {
        // Made on the worker thread that uses it.
        if (!session_)
            session_ = soup_session_new_with_options("timeout", 30u, "idle-timeout", 60u, "user-agent", agent_.c_str(),
                                                     nullptr);
        SoupMessage* message = soup_message_new("GET", url.c_str());
        if (!message) return Status::failure("Недопустимый адрес: " + url);
        // An inclusive byte range: offset 1000 and length 500 request bytes 1000-1499.
        if (offset && length && *length > 0)
            soup_message_headers_set_range(soup_message_get_request_headers(message),
                                           static_cast<goffset>(*offset),
                                           static_cast<goffset>(*offset + *length - 1));
        GError* error = nullptr;
        GInputStream* body = soup_session_send(session_, message, cancellable_, &error);
        if (!body) {
            auto text = networkError(error);
            g_clear_error(&error);
            g_object_unref(message);
            return Status::failure(text);
        }
        const guint status = soup_message_get_status(message);
        // A ranged request must be answered with 206 and a plain one with 200. An offset without a
        // length makes a full request.
        const bool ranged = offset && length;
        Status result = success();
        // Any other status fails without the body being read.
        if (status != (ranged ? 206u : 200u)) {
            result = Status::failure("Сервер ответил " + std::to_string(status));
        } else {
            std::vector<char> buffer(kChunk);
            for (;;) {
                gsize got = 0;
                if (!g_input_stream_read_all(body, buffer.data(), buffer.size(), &got, cancellable_, &error)) {
                    result = Status::failure(networkError(error));
                    g_clear_error(&error);
                    break;
                }
                if (got == 0) break;
                // The sink's own failure is returned as it is.
                if (auto ok = sink(std::string_view(buffer.data(), got)); !ok) {
                    result = ok;
                    break;
                }
                // read_all fills the whole buffer unless the stream ends, so a short read means
                // the end and no further read is made.
                if (got < buffer.size()) break;
            }
        }
        // After a successful send, the body and message are released on every path.
        g_input_stream_close(body, nullptr, nullptr);
        g_object_unref(body);
        g_object_unref(message);
        return result;
    }

private:
    std::string agent_;
    SoupSession* session_ = nullptr;
    GCancellable* cancellable_;
};

}  // namespace

std::unique_ptr<HttpSession> SoupHttpFetcher::session() { return std::make_unique<SoupHttpSession>(userAgent_); }

}  // namespace velmora::platform
