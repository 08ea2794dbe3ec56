#include <gtest/gtest.h>

#include "config/Config.h"
#include "core/Bridge.h"
#include "core/Dispatch.h"
#include "core/HostCommands.h"
#include "TestSupport.h"

using namespace velmora;
using nlohmann::json;

namespace {

struct FakeWindow : platform::WindowControl {
    std::vector<std::string> calls;
    bool pressed = true;
    platform::WindowState current{.maximized = true, .width = 1024, .height = 650};
    void minimize() override { calls.push_back("minimize"); }
    void toggleMaximize() override { calls.push_back("toggleMaximize"); }
    void unmaximize() override { calls.push_back("unmaximize"); }
    void close() override { calls.push_back("close"); }
    bool startDrag() override {
        calls.push_back("startDrag");
        return pressed;
    }
    void setFullscreen(bool on) override { calls.push_back(on ? "fullscreen" : "windowed"); }
    platform::WindowState state() const override { return current; }
};

struct DispatchTest : ::testing::Test {
    TempDir dir;
    Config config = buildConfig();
    FileStore files{dir.path()};
    FakeWindow window;
    std::vector<std::string> opened;
    std::optional<std::string> link;
    Dispatcher dispatcher;

    DispatchTest() {
        registerHostCommands(dispatcher, HostServices{
                                             .config = config,
                                             .files = files,
                                             .window = window,
                                             .os = {{"type", "linux"}},
                                             .openExternal = [this](const std::string& url) { opened.push_back(url); },
                                             .currentLink = [this] { return link; },
                                         });
    }

    Outcome call(const std::string& command, const json& args = nullptr) {
        std::optional<Outcome> result;
        dispatcher.dispatch(command, args, [&](Outcome o) { result = std::move(o); });
        EXPECT_TRUE(result.has_value()) << command << " did not answer";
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
        {"open_in_browser", json::object(), "Не хватает аргумента url"},
        {"open_in_browser", {{"url", json::array()}}, "Аргумент url должен быть строкой"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto outcome = call(c.command, c.args);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.error);
    }
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(DispatchTest, UnknownCommandsIncludingProcessControlAreRefused) {
    for (const char* name : {"restart", "exit", "process_restart", "process_exit", "plugin:process|restart", "",
                             "READ_JSON", "eval"}) {
        auto outcome = call(name, json::object());
        EXPECT_FALSE(outcome.ok) << name;
        EXPECT_EQ(outcome.error, "Неизвестная команда: " + std::string(name));
    }
}

TEST_F(DispatchTest, CommandsReachTheirServices) {
    EXPECT_TRUE(call("write_json", {{"filename", "a.json"}, {"data", "{\n  \"x\": 1\n}"}}).ok);
    EXPECT_EQ(call("read_json", {{"filename", "a.json"}}).value, "{\n  \"x\": 1\n}");
    EXPECT_EQ(call("read_json", {{"filename", "b.json"}}).error, "Файл не найден");
    EXPECT_EQ(call("read_json", {{"filename", "../a.json"}}).error, "Недопустимое имя файла");

    EXPECT_TRUE(call("window_minimize").ok);
    EXPECT_TRUE(call("window_toggle_maximize", json::object()).ok);
    EXPECT_TRUE(call("window_unmaximize").ok);
    EXPECT_TRUE(call("window_set_fullscreen", {{"fullscreen", true}}).ok);
    EXPECT_TRUE(call("window_start_drag").ok);
    window.pressed = false;
    EXPECT_FALSE(call("window_start_drag").ok);
    EXPECT_TRUE(call("window_close").ok);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "toggleMaximize", "unmaximize", "fullscreen",
                                                      "startDrag", "startDrag", "close"}));

    EXPECT_EQ(call("window_is_maximized").value, true);
    EXPECT_EQ(call("window_is_fullscreen").value, false);
    EXPECT_EQ(call("window_inner_size").value, (json{{"width", 1024}, {"height", 650}}));
    EXPECT_EQ(call("window_is_decorated").value, false);
    EXPECT_EQ(call("app_name").value, "velmora");
    EXPECT_EQ(call("app_version").value, "0.5.8");
    EXPECT_EQ(call("os_type").value, "linux");

    EXPECT_EQ(call("deep_link_get_current").value, nullptr);
    link = "velm://anime/1";
    EXPECT_EQ(call("deep_link_get_current").value, "velm://anime/1");

    EXPECT_TRUE(call("open_in_browser", {{"url", "https://velmora.app/anime/1"}}).ok);
    EXPECT_FALSE(call("open_in_browser", {{"url", "file:///etc/passwd"}}).ok);
    EXPECT_EQ(opened, std::vector<std::string>{"https://velmora.app/anime/1"});
}

TEST(Bridge, MessagesCarryTheRunToken) {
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
    EXPECT_EQ(emitScript("deep-link://new-url", json::array({"velm://a?b=\"c\"</script>"})),
              R"(window.velmoraHost && window.velmoraHost.__emit("deep-link://new-url", ["velm://a?b=\"c\"</script>"]);)");
}
