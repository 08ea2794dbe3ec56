/*
 * Tests the host command layer end to end. registerHostCommands wires a Dispatcher to recording
 * implementations of the window, WebSocket client, idle inhibitor, notifier and media controls,
 * plus a real file store and protector in a temporary folder. Each call dispatches one command and
 * drains MainQueue until the answer arrives, because file commands answer through BackgroundWork.
 * The tests cover argument checks and their error texts, unknown commands, commands reaching their
 * services, per-file ordering, the bridge message and event script formats, and media request
 * payloads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "config/Config.h"
#include "core/Bridge.h"
#include "core/Dispatch.h"
#include "core/HostCommands.h"
#include "TestSupport.h"
#include "platform/linux/PosixFileSystem.h"

using namespace velmora;
using nlohmann::json;

namespace {

// Each call is logged by name. startDrag answers with pressed, so a drag with no button held can
// be made to fail. setCompact updates current, so window_is_compact reads back the change.
struct FakeWindow : platform::WindowControl {
    std::vector<std::string> calls;
    bool pressed = true;
    // The window queries answer from this state; the tests expect maximized and a 1024 by 650
    // inner size.
    platform::WindowState current{.maximized = true, .width = 1024, .height = 650};
    void minimize() override { calls.push_back("minimize"); }
    void toggleMaximize() override { calls.push_back("toggleMaximize"); }
    void unmaximize() override { calls.push_back("unmaximize"); }
    void close() override { calls.push_back("close"); }
    void closeReady() override { calls.push_back("closeReady"); }
    bool startDrag() override {
        calls.push_back("startDrag");
        return pressed;
    }
    void setFullscreen(bool on) override { calls.push_back(on ? "fullscreen" : "windowed"); }
    void setCompact(bool on) override {
        calls.push_back(on ? "compact" : "normal");
        current.compact = on;
    }
    void present() override { calls.push_back("present"); }
    platform::WindowState state() const override { return current; }
};

// connect reports id 7 at once and logs the URL with the number of headers. send and close log
// their arguments and succeed.
struct FakeSockets : platform::WebSocketClient {
    std::vector<std::string> calls;
    void connect(const std::string& url, const std::map<std::string, std::string>& headers, Connected done) override {
        calls.push_back("connect " + url + " " + std::to_string(headers.size()));
        done(std::uint64_t{7});
    }
    Status send(std::uint64_t id, const std::string& text) override {
        calls.push_back("send " + std::to_string(id) + " " + text);
        return success();
    }
    Status close(std::uint64_t id, int code, const std::string& reason) override {
        calls.push_back("close " + std::to_string(id) + " " + std::to_string(code) + " " + reason);
        return success();
    }
};

// Every request is recorded; refuse makes it fail, so the command's passing on of that error can
// be checked.
struct FakeIdle : platform::IdleInhibitor {
    std::vector<bool> asked;
    bool refuse = false;
    Status keepAwake(bool on) override {
        asked.push_back(on);
        return refuse ? Status::failure("Система не позволяет удержать экран включённым") : success();
    }
};

// Keeps each shown notice so the tests can compare its fields.
struct FakeNotifier : platform::Notifier {
    std::vector<platform::Notice> shown;
    Status show(const platform::Notice& notice) override {
        shown.push_back(notice);
        return success();
    }
    void onOpen(std::function<void(std::int64_t)>) override {}
};

struct FakeMedia : platform::MediaControls {
    std::vector<platform::MediaState> updates;
    int cleared = 0;
    void update(const platform::MediaState& state) override { updates.push_back(state); }
    void clear() override { ++cleared; }
    void onRequest(std::function<void(const platform::MediaRequest&)>) override {}
};

struct DispatchTest : ::testing::Test {
    TempDir dir;
    Config config = buildConfig();
    platform::PosixFileSystem fileSystem;
    FileStore files{fileSystem, dir.path()};
    FakeWindow window;
    // The key file path is inside this test's TempDir, so each test has its own.
    Protector protector{nullptr, fileSystem, dir.path() / "secret.key"};
    // It is never connected, so update_rich_presence answers with the not-initialized error.
    DiscordRpc discord{"1234567890123456789", "Velmora", 4242};
    FakeSockets sockets;
    FakeIdle idle;
    FakeNotifier notifier;
    FakeMedia media;
    std::vector<std::string> opened;
    std::optional<std::string> link;
    MainQueue mainQueue;
    // Declared after mainQueue so it is destroyed first. Its destructor still runs queued jobs,
    // whose answers are posted to mainQueue.
    BackgroundWork background{mainQueue.poster()};
    Dispatcher dispatcher;

    // openExternal records URLs instead of opening them. currentLink reads link on each call, so a
    // test can change it between calls.
    DispatchTest() {
        registerHostCommands(dispatcher, HostServices{
                                             .config = config,
                                             .files = files,
                                             .window = window,
                                             .protector = protector,
                                             .discord = discord,
                                             .sockets = sockets,
                                             .os = {{"type", "linux"}},
                                             .openExternal = [this](const std::string& url) { opened.push_back(url); },
                                             .currentLink = [this] { return link; },
                                             .background = background,
                                             .idle = idle,
                                             .notifier = notifier,
                                             .media = media,
                                         });
    }

    // If no answer arrives within runUntil's 10 s, the test fails and a failed outcome with its
    // own text is returned. The later checks then fail instead of value() throwing.
    Outcome call(const std::string& command, const json& args = nullptr) {
        std::optional<Outcome> result;
        dispatcher.dispatch(command, args, [&](Outcome o) { result = std::move(o); });
        EXPECT_TRUE(mainQueue.runUntil([&] { return result.has_value(); })) << command << " did not answer";
        return result.value_or(Outcome::failure("no answer"));
    }
};

}  // namespace

TEST_F(DispatchTest, MissingAndMistypedArgumentsAreRefused) {
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    // The cases cover missing, null and wrongly typed arguments, and argument sets that are not
    // objects. They also cover WebSocket URL and header checks, integer checks that refuse
    // strings, fractions and out-of-range values, and the close code and reason limits. A null
    // value counts as missing.
    const Case cases[] = {
        {"read_json", nullptr, "Не хватает аргумента filename"},
        {"read_json", json::object(), "Не хватает аргумента filename"},
        {"read_json", {{"filename", 5}}, "Аргумент filename должен быть строкой"},
        {"read_json", {{"filename", nullptr}}, "Не хватает аргумента filename"},
        {"read_json", json::array({"a.json"}), "Аргументы команды должны быть объектом"},
        {"read_json", "a.json", "Аргументы команды должны быть объектом"},
        {"write_json", {{"filename", "a.json"}}, "Не хватает аргумента data"},
        {"write_json", {{"filename", "a.json"}, {"data", json::object()}}, "Аргумент data должен быть строкой"},
        {"write_json", {{"data", "{}"}}, "Не хватает аргумента filename"},
        {"window_set_fullscreen", json::object(), "Не хватает аргумента fullscreen"},
        {"window_set_fullscreen", {{"fullscreen", "true"}}, "Аргумент fullscreen должен быть логическим значением"},
        {"window_set_fullscreen", {{"fullscreen", 1}}, "Аргумент fullscreen должен быть логическим значением"},
        {"screen_keep_awake", json::object(), "Не хватает аргумента on"},
        {"screen_keep_awake", {{"on", "true"}}, "Аргумент on должен быть логическим значением"},
        {"open_in_browser", json::object(), "Не хватает аргумента url"},
        {"open_in_browser", {{"url", json::array()}}, "Аргумент url должен быть строкой"},
        {"update_rich_presence", {{"details", "d"}, {"stateText", "s"}}, "Не хватает аргумента largeImage"},
        {"update_rich_presence", {{"details", "d"}, {"state", "s"}, {"largeImage", "i"}},
         "Не хватает аргумента stateText"},
        {"update_rich_presence", {{"details", 1}, {"stateText", "s"}, {"largeImage", "i"}},
         "Аргумент details должен быть строкой"},
        {"protect_text", json::object(), "Не хватает аргумента text"},
        {"unprotect_text", {{"text", 1}}, "Аргумент text должен быть строкой"},
        {"ws_connect", json::object(), "Не хватает аргумента url"},
        {"ws_connect", {{"url", "ws://h/"}, {"headers", {{"Authorization", 5}}}},
         "Аргумент headers должен быть объектом со строковыми значениями"},
        {"ws_connect", {{"url", "ws://h/"}, {"headers", "Authorization: x"}},
         "Аргумент headers должен быть объектом со строковыми значениями"},
        {"ws_connect", {{"url", "https://h/"}}, "Недопустимый адрес WebSocket"},
        {"ws_connect", {{"url", "ws://h/"}, {"headers", {{"Authorization", "Bearer a\r\nX: y"}}}},
         "Недопустимый заголовок WebSocket"},
        {"ws_connect", {{"url", "ws://h/"}, {"headers", {{"Bad Name", "x"}}}}, "Недопустимый заголовок WebSocket"},
        {"ws_send", {{"text", "x"}}, "Не хватает аргумента id"},
        {"ws_send", {{"id", "1"}, {"text", "x"}}, "Аргумент id должен быть целым числом"},
        {"ws_send", {{"id", 1.5}, {"text", "x"}}, "Аргумент id должен быть целым числом"},
        {"ws_send", {{"id", 1e300}, {"text", "x"}}, "Аргумент id должен быть целым числом"},
        {"ws_close", {{"id", 1}, {"code", -1e19}, {"reason", ""}}, "Аргумент code должен быть целым числом"},
        {"ws_send", {{"id", 1}}, "Не хватает аргумента text"},
        {"ws_close", {{"id", 1}, {"code", 1000}}, "Не хватает аргумента reason"},
        {"ws_close", {{"id", 1}, {"code", 1006}, {"reason", ""}},
         "Код закрытия WebSocket должен быть 1000 или от 3000 до 4999"},
        {"ws_close", {{"id", 1}, {"code", 1000}, {"reason", std::string(124, 'x')}},
         "Причина закрытия WebSocket длиннее 123 байт"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto outcome = call(c.command, c.args);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.error);
    }
    // The refusals happen before any service is reached.
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(idle.asked.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(sockets.calls.empty());
}

TEST_F(DispatchTest, UnknownCommandsIncludingProcessControlAreRefused) {
    // Names are matched exactly, so the upper-case form of a real command and the empty name are
    // unknown as well.
    for (const char* name : {"restart", "exit", "process_restart", "process_exit", "plugin:process|restart", "",
                             "READ_JSON", "eval"}) {
        auto outcome = call(name, json::object());
        EXPECT_FALSE(outcome.ok) << name;
        EXPECT_EQ(outcome.error, "Неизвестная команда: " + std::string(name));
    }
}

TEST_F(DispatchTest, CommandsReachTheirServices) {
    // The text comes back unchanged, newlines included. A missing file and a name that leaves the
    // folder give different errors.
    EXPECT_TRUE(call("write_json", {{"filename", "a.json"}, {"data", "{\n  \"x\": 1\n}"}}).ok);
    EXPECT_EQ(call("read_json", {{"filename", "a.json"}}).value, "{\n  \"x\": 1\n}");
    EXPECT_EQ(call("read_json", {{"filename", "b.json"}}).error, "Файл не найден");
    EXPECT_EQ(call("read_json", {{"filename", "../a.json"}}).error, "Недопустимое имя файла");

    EXPECT_TRUE(call("window_minimize").ok);
    EXPECT_TRUE(call("window_toggle_maximize", json::object()).ok);
    EXPECT_TRUE(call("window_unmaximize").ok);
    EXPECT_TRUE(call("window_set_fullscreen", {{"fullscreen", true}}).ok);
    EXPECT_TRUE(call("window_start_drag").ok);
    // With no button held, startDrag returns false and the command fails, but the call is still
    // logged, so startDrag appears twice below.
    window.pressed = false;
    EXPECT_FALSE(call("window_start_drag").ok);
    EXPECT_TRUE(call("window_close").ok);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "toggleMaximize", "unmaximize", "fullscreen",
                                                      "startDrag", "startDrag", "close"}));

    // Maximized and inner size follow current above, and os_type comes from the os object given at
    // registration.
    EXPECT_EQ(call("window_is_maximized").value, true);
    EXPECT_EQ(call("window_is_fullscreen").value, false);
    EXPECT_EQ(call("window_inner_size").value, (json{{"width", 1024}, {"height", 650}}));
    EXPECT_EQ(call("window_is_decorated").value, false);
    EXPECT_EQ(call("app_name").value, "velmora");
    EXPECT_EQ(call("app_version").value, "0.5.8");
    EXPECT_EQ(call("os_type").value, "linux");

    EXPECT_EQ(call("update_rich_presence", {{"details", "d"}, {"stateText", "s"}, {"largeImage", "i"}}).error,
              "Discord RPC client is not initialized");

    // It is null while currentLink has no value, and the next call sees a change to link.
    EXPECT_EQ(call("deep_link_get_current").value, nullptr);
    link = "velm://anime/1";
    EXPECT_EQ(call("deep_link_get_current").value, "velm://anime/1");

    EXPECT_TRUE(call("open_in_browser", {{"url", "https://velmora.app/anime/1"}}).ok);
    // The file URL is refused before openExternal, so only the web address is recorded.
    EXPECT_FALSE(call("open_in_browser", {{"url", "file:///etc/passwd"}}).ok);
    EXPECT_EQ(opened, std::vector<std::string>{"https://velmora.app/anime/1"});

    // The sealed value goes back in as unprotect_text's argument, and the round trip must restore
    // the original.
    auto sealed = call("protect_text", {{"text", "access:123"}});
    ASSERT_TRUE(sealed.ok);
    EXPECT_EQ(call("unprotect_text", {{"text", sealed.value}}).value, "access:123");

    // ws_connect answers with the id the client reported, 7 here. The log shows 1 header for this
    // call and 0 for the next.
    EXPECT_EQ(call("ws_connect", {{"url", "ws://127.0.0.1:8080/api/events/ws/connect"},
                                  {"headers", {{"Authorization", "Bearer t"}}}})
                  .value,
              7);
    EXPECT_TRUE(call("ws_connect", {{"url", "wss://h/x"}}).ok);  // headers may be left out
    EXPECT_TRUE(call("ws_send", {{"id", 7}, {"text", "{}"}}).ok);
    EXPECT_TRUE(call("ws_close", {{"id", 7}, {"code", 1000}, {"reason", "Disconnected by client"}}).ok);
    EXPECT_EQ(sockets.calls, (std::vector<std::string>{"connect ws://127.0.0.1:8080/api/events/ws/connect 1",
                                                       "connect wss://h/x 0", "send 7 {}",
                                                       "close 7 1000 Disconnected by client"}));
}

// The file commands answer later, from the background, on the main thread: calls
// for one file in the order they came, so the last write wins and a read sees
// every write made before it.
TEST_F(DispatchTest, FileCommandsAnswerInOrderOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::string> answers;
    auto record = [&](std::string tag) {
        return [&, tag](Outcome o) {
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            answers.push_back(tag + (o.ok ? " " + o.value.dump() : " " + o.error));
        };
    };
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string text = "[" + std::to_string(i) + "]";
        // A write and a read of the same file alternate twenty times, so each read must return the
        // text of the write just before it.
        dispatcher.dispatch("write_json", {{"filename", "local-storage.json"}, {"data", text}}, record("w"));
        dispatcher.dispatch("read_json", {{"filename", "local-storage.json"}}, record("r"));
        expected.push_back("w null");
        expected.push_back("r \"" + text + "\"");
    }
    EXPECT_TRUE(answers.empty());  // nothing is answered while the main thread is busy
    ASSERT_TRUE(mainQueue.runUntil([&] { return answers.size() == expected.size(); }));
    EXPECT_EQ(answers, expected);
}

TEST(Bridge, MessagesCarryTheRunToken) {
    // A message is accepted only with a matching token, a string command and valid JSON, and its
    // args pass through as sent.
    auto ok = parseBridgeMessage(R"({"token":"t1","command":"read_json","args":{"filename":"a"}})", "t1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->command, "read_json");
    EXPECT_EQ(ok->args, (json{{"filename", "a"}}));

    EXPECT_FALSE(parseBridgeMessage(R"({"token":"t2","command":"read_json"})", "t1"));
    EXPECT_FALSE(parseBridgeMessage(R"({"command":"read_json"})", "t1"));
    EXPECT_FALSE(parseBridgeMessage(R"({"token":"t1","command":5})", "t1"));
    EXPECT_FALSE(parseBridgeMessage("not json", "t1"));
}

TEST(Bridge, EventScriptEmbedsThePayloadAsJson) {
    // The payload is written as JSON, so its inner quotes are escaped while </script> is expected
    // unchanged.
    EXPECT_EQ(emitScript("deep-link://new-url", json::array({"velm://a?b=\"c\"</script>"})),
              R"(window.velmoraHost && window.velmoraHost.__emit("deep-link://new-url", ["velm://a?b=\"c\"</script>"]);)");
}

TEST_F(DispatchTest, KeepAwakeReachesTheInhibitorAndPassesItsRefusalOn) {
    EXPECT_TRUE(call("screen_keep_awake", {{"on", true}}).ok);
    EXPECT_TRUE(call("screen_keep_awake", {{"on", false}}).ok);
    idle.refuse = true;
    EXPECT_EQ(call("screen_keep_awake", {{"on", true}}).error, "Система не позволяет удержать экран включённым");
    // The inhibitor is asked even when it refuses, so all three requests are recorded, and its
    // failure text becomes the command's error.
    EXPECT_EQ(idle.asked, (std::vector<bool>{true, false, true}));
}

TEST_F(DispatchTest, CompactPlayerReachesTheWindow) {
    EXPECT_TRUE(call("window_set_compact", {{"compact", true}}).ok);
    EXPECT_EQ(call("window_is_compact").value, true);
    EXPECT_TRUE(call("window_set_compact", {{"compact", false}}).ok);
    EXPECT_EQ(call("window_is_compact").value, false);
    EXPECT_EQ(call("window_set_compact", {{"compact", "yes"}}).error, "Аргумент compact должен быть логическим значением");
    // The call with a string value never reached the window.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"compact", "normal"}));
}

TEST_F(DispatchTest, NoticesAreCheckedBeforeTheDesktopSeesThem) {
    const json good = {{"id", "new-episodes"}, {"title", "Вышла 2 серия «Тень самурая»"}, {"body", "Озвучка: AniDUB"},
                       {"anime_id", 10}};
    EXPECT_TRUE(call("notify_show", good).ok);
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0].title, "Вышла 2 серия «Тень самурая»");
    EXPECT_EQ(notifier.shown[0].body, "Озвучка: AniDUB");
    EXPECT_EQ(notifier.shown[0].animeId, 10);

    struct Case {
        json patch;
        const char* error;
    };
    // Each case replaces one field of the good notice and must be refused with its own text; none
    // reaches the notifier.
    const Case cases[] = {
        {{{"title", ""}}, "У уведомления нет заголовка"},
        {{{"title", std::string(1001, 'a')}}, "Неверный текст уведомления"},
        {{{"body", "\xff\xfe"}}, "Неверный текст уведомления"},
        {{{"anime_id", -1}}, "Неверный номер тайтла"},
        {{{"anime_id", "10"}}, "Аргумент anime_id должен быть целым числом"},
    };
    for (const auto& c : cases) {
        json args = good;
        args.update(c.patch);
        // error_handler_t::replace lets the trace print a patch that is not valid UTF-8 instead of
        // throwing.
        EXPECT_EQ(call("notify_show", args).error, c.error) << c.patch.dump(-1, ' ', true, json::error_handler_t::replace);
    }
    EXPECT_EQ(notifier.shown.size(), 1u);
}

TEST_F(DispatchTest, WhatPlaysIsCheckedBeforeTheDesktopSeesIt) {
    const json good = {{"playing", true}, {"title", "Клинок рассвета — 1 серия"}, {"artist", "AniDUB"},
                       {"album", "Клинок рассвета"}, {"art_url", "http://127.0.0.1:8080/media/posters/1.jpg"},
                       {"length", 61.5}, {"position", 70}, {"rate", 1.5}, {"can_next", true},
                       {"can_previous", false}, {"can_seek", true}};
    EXPECT_TRUE(call("media_controls_update", good).ok);
    ASSERT_EQ(media.updates.size(), 1u);
    const auto& s = media.updates[0];
    EXPECT_EQ(s.title, "Клинок рассвета — 1 серия");
    EXPECT_EQ(s.artist, "AniDUB");
    EXPECT_EQ(s.album, "Клинок рассвета");
    // Seconds become microseconds, so 61.5 s is 61,500,000. The position of 70 s is past that
    // length, so it is clamped to it.
    EXPECT_EQ(s.lengthUs, 61'500'000);
    EXPECT_EQ(s.positionUs, 61'500'000);  // never past the end
    EXPECT_DOUBLE_EQ(s.rate, 1.5);
    EXPECT_TRUE(s.playing && s.canGoNext && !s.canGoPrevious && s.canSeek && !s.seeked);

    struct Case {
        json patch;
        const char* error;
    };
    // The cases cover empty and overlong text, art addresses that are not http or https, have no
    // host or are too long, a negative length, a huge position, rates of 0 and 100, wrong types
    // and a null album.
    const Case cases[] = {
        {{{"title", ""}}, "Не названо, что играет"},
        {{{"title", std::string(1001, 'a')}}, "Неверный текст для медиапанели"},
        {{{"artist", "\xc3\x28"}}, "Неверный текст для медиапанели"},
        {{{"art_url", "file:///etc/passwd"}}, "Адрес обложки должен начинаться с http:// или https://"},
        {{{"art_url", "javascript:alert(1)"}}, "Адрес обложки должен начинаться с http:// или https://"},
        {{{"art_url", "https://"}}, "Адрес обложки должен начинаться с http:// или https://"},
        {{{"art_url", "https://a/" + std::string(5000, 'x')}}, "Адрес обложки должен начинаться с http:// или https://"},
        {{{"length", -1}}, "Неверное время для медиапанели"},
        {{{"position", 1e12}}, "Неверное время для медиапанели"},
        {{{"rate", 0}}, "Неверная скорость воспроизведения"},
        {{{"rate", 100}}, "Неверная скорость воспроизведения"},
        {{{"length", "61"}}, "Аргумент length должен быть числом"},
        {{{"can_next", 1}}, "Аргумент can_next должен быть логическим значением"},
        {{{"album", nullptr}}, "Не хватает аргумента album"},
    };
    for (const auto& c : cases) {
        json args = good;
        args.update(c.patch);
        EXPECT_EQ(call("media_controls_update", args).error, c.error)
            << c.patch.dump(-1, ' ', true, json::error_handler_t::replace);
    }
    EXPECT_EQ(media.updates.size(), 1u);

    // An empty art_url is accepted, and a length of 0 means no length is known. The 70 s position
    // is therefore kept rather than clamped, and seeked passes through.
    json noPicture = good;
    noPicture.update({{"art_url", ""}, {"length", 0}, {"seeked", true}});
    EXPECT_TRUE(call("media_controls_update", noPicture).ok);
    EXPECT_EQ(media.updates.back().positionUs, 70'000'000);  // no length known: taken as it is
    EXPECT_TRUE(media.updates.back().seeked);
    EXPECT_TRUE(call("media_controls_clear").ok);
    EXPECT_EQ(media.cleared, 1);
}

TEST(MediaRequestPayload, NamesTheActionAndItsTimeInSeconds) {
    using Kind = platform::MediaRequest::Kind;
    // Microseconds are divided by 1,000,000, so -10,000,000 becomes an offset of -10.0 s. Raise
    // yields null.
    EXPECT_EQ(mediaRequestPayload({Kind::PlayPause}), (json{{"action", "playpause"}}));
    EXPECT_EQ(mediaRequestPayload({Kind::Next}), (json{{"action", "next"}}));
    EXPECT_EQ(mediaRequestPayload({Kind::Seek, -10'000'000}), (json{{"action", "seek"}, {"offset", -10.0}}));
    EXPECT_EQ(mediaRequestPayload({Kind::SetPosition, 1'500'000}), (json{{"action", "setposition"}, {"position", 1.5}}));
    EXPECT_TRUE(mediaRequestPayload({Kind::Raise}).is_null());
}
