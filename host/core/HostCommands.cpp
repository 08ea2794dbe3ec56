/*
 * Checks and converts what the page sends for notices and media controls, turns desktop media
 * requests into page events, and registers every command the page may call. Each handler reads its
 * arguments on the calling thread, so a bad argument fails inside dispatch. Work that waits on the
 * disk, the secret store or the Discord pipe is then handed to BackgroundWork under a queue name,
 * and its answer comes back through the reply. Window, notice, media and idle commands act at once
 * and answer synchronously.
 */
#include "core/HostCommands.h"

#include <algorithm>
#include <cmath>

#include "core/Links.h"
#include "core/Utf8.h"
#include "core/WebSocketRules.h"

namespace velmora {

namespace {

// Wraps a Status into an answer with a null value on success.
Outcome answer(const Status& status) {
    return status ? Outcome::success() : Outcome::failure(status.error());
}

}  // namespace

Status checkNotice(const platform::Notice& notice) {
    constexpr std::size_t kMaxText = 1000;
    // Only the title must be non-empty. The id and body may be empty but, like the title, must be
    // valid UTF-8 of at most 1000 bytes.
    if (notice.title.empty()) return Status::failure("У уведомления нет заголовка");
    for (const auto* text : {&notice.id, &notice.title, &notice.body})
        if (text->size() > kMaxText || !isValidUtf8(*text)) return Status::failure("Неверный текст уведомления");
    if (notice.animeId < 0) return Status::failure("Неверный номер тайтла");
    return success();
}

namespace {

// Seconds from the page as microseconds; -1 for a time out of range (negative or
// beyond 100 days), which the check then refuses.
std::int64_t microseconds(double seconds) {
    // The negated form also refuses NaN, and the upper limit is 8,640,000 s. For example, 1.5 s
    // rounds to 1,500,000 µs, while -2 s gives -1.
    if (!(seconds >= 0) || seconds > 100.0 * 24 * 3600) return -1;
    return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

bool isWebAddress(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string_view prefix(scheme);
        if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0 && url[prefix.size()] != '/')
            return true;
    }
    return false;
}

}  // namespace

Status checkMediaState(const platform::MediaState& state) {
    constexpr std::size_t kMaxText = 1000;
    constexpr std::size_t kMaxUrl = 4096;
    if (state.title.empty()) return Status::failure("Не названо, что играет");
    for (const auto* text : {&state.title, &state.artist, &state.album})
        if (text->size() > kMaxText || !isValidUtf8(*text)) return Status::failure("Неверный текст для медиапанели");
    // An empty picture address means none and is allowed.
    if (!state.artUrl.empty() &&
        (state.artUrl.size() > kMaxUrl || !isValidUtf8(state.artUrl) || !isWebAddress(state.artUrl)))
        return Status::failure("Адрес обложки должен начинаться с http:// или https://");
    if (state.lengthUs < 0 || state.positionUs < 0) return Status::failure("Неверное время для медиапанели");
    // Written negated so that a NaN rate is refused too; the rate must lie in (0, 16].
    if (!(state.rate > 0 && state.rate <= 16)) return Status::failure("Неверная скорость воспроизведения");
    return success();
}

nlohmann::json mediaRequestPayload(const platform::MediaRequest& request) {
    using Kind = platform::MediaRequest::Kind;
    switch (request.kind) {
    case Kind::Play: return {{"action", "play"}};
    case Kind::Pause: return {{"action", "pause"}};
    case Kind::PlayPause: return {{"action", "playpause"}};
    case Kind::Stop: return {{"action", "stop"}};
    case Kind::Next: return {{"action", "next"}};
    case Kind::Previous: return {{"action", "previous"}};
    // Microseconds go to the page as seconds: us = 2,500,000 gives 2.5.
    case Kind::Seek: return {{"action", "seek"}, {"offset", static_cast<double>(request.us) / 1e6}};
    case Kind::SetPosition: return {{"action", "setposition"}, {"position", static_cast<double>(request.us) / 1e6}};
    case Kind::Raise: break;
    }
    // Raise, and any kind not listed, yields null instead of a payload.
    return nullptr;
}

void registerHostCommands(Dispatcher& d, const HostServices& s) {
    // File store: one queue per file, so a file's calls run and answer in the order
    // they came, while a slow disk holds up neither the window nor other files.
    d.add("read_json", [s](const Args& a, Reply reply) {
        // Arguments are read before queuing, so a missing or mistyped one throws inside dispatch
        // and is answered as an argument error.
        auto filename = a.text("filename");
        s.background.run(
            "file:" + filename,
            [&files = s.files, filename] {
                auto text = files.read(filename);
                return text ? Outcome::success(std::move(*text)) : Outcome::failure(text.error());
            },
            std::move(reply));
    });
    d.add("write_json", [s](const Args& a, Reply reply) {
        auto filename = a.text("filename");
        auto data = a.text("data");
        s.background.run(
            "file:" + filename,
            [&files = s.files, filename, data = std::move(data)] { return answer(files.write(filename, data)); },
            std::move(reply));
    });

    // Discord activity: a Discord client that does not read may hold a write for a while.
    d.add("update_rich_presence", [s](const Args& a, Reply reply) {
        auto details = a.text("details");
        auto state = a.text("stateText");
        auto image = a.text("largeImage");
        // All activity updates share one queue, so they reach the pipe one after another, in the
        // order they came.
        s.background.run(
            "discord",
            [&discord = s.discord, details, state, image] {
                return answer(discord.updateActivity(details, state, image));
            },
            std::move(reply));
    });

    // Window control.
    auto action = [&d, s](std::string name, void (platform::WindowControl::*op)()) {
        d.addSync(std::move(name), [s, op](const Args&) {
            (s.window.*op)();
            return Outcome::success();
        });
    };
    action("window_minimize", &platform::WindowControl::minimize);
    action("window_toggle_maximize", &platform::WindowControl::toggleMaximize);
    action("window_unmaximize", &platform::WindowControl::unmaximize);
    action("window_close", &platform::WindowControl::close);
    action("window_close_ready", &platform::WindowControl::closeReady);
    d.addSync("window_start_drag", [s](const Args&) {
        // startDrag reports whether a drag could start; false becomes the error answer.
        return s.window.startDrag() ? Outcome::success() : Outcome::failure("Нет нажатия кнопки мыши для перетаскивания окна");
    });
    d.addSync("window_set_fullscreen", [s](const Args& a) {
        s.window.setFullscreen(a.flag("fullscreen"));
        return Outcome::success();
    });

    d.addSync("window_set_compact", [s](const Args& a) {
        s.window.setCompact(a.flag("compact"));
        return Outcome::success();
    });

    // Desktop notifications about a title; pressing one opens the title's page.
    d.addSync("notify_show", [s](const Args& a) {
        // Every field is required. checkNotice then refuses an empty title, overlong or non-UTF-8
        // text, and a negative anime_id.
        platform::Notice notice{.id = a.text("id"), .title = a.text("title"), .body = a.text("body"),
                                .animeId = a.integer("anime_id")};
        if (auto bad = checkNotice(notice); !bad) return Outcome::failure(bad.error());
        return answer(s.notifier.show(notice));
    });

    // The desktop's media controls: what plays, and nothing once the player closes.
    d.addSync("media_controls_update", [s](const Args& a) {
        // Times arrive as seconds and become microseconds, with out-of-range times turned into -1,
        // which checkMediaState refuses. Only seeked is optional; it counts as false when absent
        // or null.
        platform::MediaState state{
            .playing = a.flag("playing"),
            .title = a.text("title"),
            .artist = a.text("artist"),
            .album = a.text("album"),
            .artUrl = a.text("art_url"),
            .lengthUs = microseconds(a.number("length")),
            .positionUs = microseconds(a.number("position")),
            .rate = a.number("rate"),
            .canGoNext = a.flag("can_next"),
            .canGoPrevious = a.flag("can_previous"),
            .canSeek = a.flag("can_seek"),
            .seeked = a.has("seeked") && a.flag("seeked"),
        };
        if (auto bad = checkMediaState(state); !bad) return Outcome::failure(bad.error());
        // Clamping runs after the check, so both times are known to be non-negative. A position
        // past the end becomes the length, and a length of 0 leaves the position as sent.
        if (state.lengthUs > 0) state.positionUs = std::min(state.positionUs, state.lengthUs);
        s.media.update(state);
        return Outcome::success();
    });
    d.addSync("media_controls_clear", [s](const Args&) {
        s.media.clear();
        return Outcome::success();
    });

    // Keeping the screen awake while a video plays.
    d.addSync("screen_keep_awake", [s](const Args& a) { return answer(s.idle.keepAwake(a.flag("on"))); });

    // Read-only window queries.
    auto query = [&d, s](std::string name, std::function<nlohmann::json(const platform::WindowState&)> get) {
        // get reads one value from the window's current state on each call.
        d.addSync(std::move(name), [s, get](const Args&) { return Outcome::success(get(s.window.state())); });
    };
    query("window_is_maximized", [](const auto& w) { return w.maximized; });
    query("window_is_fullscreen", [](const auto& w) { return w.fullscreen; });
    query("window_is_minimized", [](const auto& w) { return w.minimized; });
    query("window_is_focused", [](const auto& w) { return w.focused; });
    query("window_is_visible", [](const auto& w) { return w.visible; });
    query("window_is_compact", [](const auto& w) { return w.compact; });
    query("window_scale_factor", [](const auto& w) { return w.scaleFactor; });
    query("window_inner_size", [](const auto& w) { return nlohmann::json{{"width", w.width}, {"height", w.height}}; });
    query("window_outer_size",
          [](const auto& w) { return nlohmann::json{{"width", w.outerWidth}, {"height", w.outerHeight}}; });
    // Fixed properties of the main window.
    auto fixed = [&d](std::string name, nlohmann::json value) {
        // The value is fixed when the command is registered, so each call answers the same JSON.
        d.addSync(std::move(name), [value](const Args&) { return Outcome::success(value); });
    };
    fixed("window_title", s.config.appName);
    fixed("window_is_decorated", false);
    fixed("window_is_resizable", true);
    fixed("window_is_maximizable", true);
    fixed("window_is_minimizable", true);
    fixed("window_is_closable", true);
    fixed("window_is_enabled", true);

    // Application and system.
    fixed("app_name", s.config.appName);
    fixed("app_version", s.config.version);
    // value gives an empty string when os has no type field.
    fixed("os_type", s.os.value("type", ""));
    d.addSync("deep_link_get_current", [s](const Args&) {
        // When there is no current link, the answer is null rather than an error.
        auto link = s.currentLink();
        return Outcome::success(link ? nlohmann::json(*link) : nlohmann::json(nullptr));
    });

    // Opener: the page asks and does not wait for the system handler.
    d.addSync("open_in_browser", [s](const Args& a) {
        auto url = a.text("url");
        // The address is checked before the system handler sees it, and success is answered
        // without waiting for the handler.
        if (!mayOpenExternally(url, s.config)) return Outcome::failure("Открытие этого адреса не разрешено");
        s.openExternal(url);
        return Outcome::success();
    });

    // Protection of stored credentials with the per-user key, which may first have
    // to be fetched from the secret store: one queue, off the main thread.
    d.add("protect_text", [s](const Args& a, Reply reply) {
        s.background.run(
            "protector",
            [&protector = s.protector, plain = a.text("text")] {
                auto text = protector.protect(plain);
                return text ? Outcome::success(*text) : Outcome::failure(text.error());
            },
            std::move(reply));
    });
    d.add("unprotect_text", [s](const Args& a, Reply reply) {
        s.background.run(
            "protector",
            [&protector = s.protector, sealed = a.text("text")] {
                auto text = protector.unprotect(sealed);
                // A decrypted result that is not valid UTF-8 is refused with the decryption error
                // text instead of being handed to the page.
                if (text && !isValidUtf8(*text)) return Outcome::failure("Не удалось расшифровать текст");
                return text ? Outcome::success(*text) : Outcome::failure(text.error());
            },
            std::move(reply));
    });

    // WebSocket client: ws_connect answers once the handshake is done.
    d.add("ws_connect", [s](const Args& a, Reply reply) {
        auto url = a.text("url");
        // headers is optional; when present, it must be an object of strings.
        auto headers = a.has("headers") ? a.texts("headers") : std::map<std::string, std::string>{};
        // A refused request is answered at once and never reaches the socket client.
        if (auto ok = checkWebSocketRequest(url, headers); !ok) return reply(Outcome::failure(ok.error()));
        // The reply waits in this callback until the connect finishes, then carries the new
        // connection id or the error.
        s.sockets.connect(url, headers, [reply](Result<std::uint64_t> id) {
            reply(id ? Outcome::success(*id) : Outcome::failure(id.error()));
        });
    });
    d.addSync("ws_send", [s](const Args& a) {
        auto id = a.integer("id");
        auto text = a.text("text");
        // A negative id is refused here, before it reaches the socket client.
        return id < 0 ? Outcome::failure("Соединение WebSocket не открыто") : answer(s.sockets.send(id, text));
    });
    d.addSync("ws_close", [s](const Args& a) {
        auto id = a.integer("id");
        auto code = a.integer("code");
        auto reason = a.text("reason");
        // The close code and reason are checked before the code is narrowed to int.
        if (auto ok = checkCloseFrame(code, reason); !ok) return Outcome::failure(ok.error());
        return id < 0 ? Outcome::failure("Соединение WebSocket не открыто")
                      : answer(s.sockets.close(id, static_cast<int>(code), reason));
    });
}

}  // namespace velmora
