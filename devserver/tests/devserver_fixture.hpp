// The fixture of the stand-in service's tests: the real binary started on a free
// port with a fresh data folder, talked to over real HTTP and WebSocket on loopback.
#pragma once

#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util.hpp"

namespace velmora_test {

using nlohmann::json;
using velmora::encodeComponent;

// One answer as http() collects it: the status code, the raw body and every response header under
// a lower-case name. j() parses the body and throws if the body isn't JSON.
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  json j() const { return json::parse(body); }
};

// A 1x1 PNG picture.
inline constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                              0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Each test gets its own service process and data folder. SetUp makes the folder and starts the
// service, the helpers send requests through one libsoup session, and TearDown stops the process
// and deletes the folder. A test may call stopServer and then startServer to restart on the same
// data with other options.
class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_mkdtemp replaces the trailing XXXXXX in place, so once it succeeds tmpl holds the new
    // folder's path.
    char tmpl[] = "/tmp/velmora-devserver-test-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    dataDir_ = tmpl;
    startServer();
  }

  // Starts the service on the test's data folder; extra options go after the usual ones.
  void startServer(const std::vector<std::string>& extra = {}) {
    // Port 0 lets the service pick a free port, which it then reports on stdout. --test-controls
    // turns on the /__test endpoints that the tests drive.
    std::vector<std::string> args = {VELMORA_DEVSERVER_BIN, "--port", "0", "--data", dataDir_, "--test-controls"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must outlive the spawn call below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint out = -1;
    GError* err = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the exited child for stopServer's waitpid, which reads its
    // exit status. Only stdout is piped.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                         nullptr, &pid_, nullptr, &out, nullptr, &err))
        << (err ? err->message : "");
    // The first line on stdout tells where it listens.
    std::string line;
    // Reading byte by byte stops exactly at the newline, so nothing past the first line is taken
    // from the pipe. End of file also stops the loop, and the partial line left then fails the
    // check below.
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    // rfind with position 0 is a starts-with test.
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
    // Skipping the 13 characters of "listening on " keeps the scheme, host and port, and every
    // request path is appended to that.
    origin_ = line.substr(13);
    // Each start gets a fresh session, freed again in stopServer, so no connection to an earlier
    // process is reused.
    session_ = soup_session_new();
  }

  void stopServer() {
    if (session_) g_object_unref(session_);
    session_ = nullptr;
    // pid_ is 0 when no service runs, so a second stopServer call without a start in between
    // leaves every process alone.
    if (pid_) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      // A clean shutdown on SIGTERM, never a crash.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server exit status " << status;
    }
    pid_ = 0;
  }

  void TearDown() override {
    stopServer();
    // rm is found through PATH, and its exit status is not checked.
    gchar* rm[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(dataDir_.c_str()), nullptr};
    g_spawn_sync(nullptr, rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  Reply http(const std::string& method, const std::string& path, const std::string& body = "",
             const std::map<std::string, std::string>& headers = {}, const std::string& contentType = "application/json") {
    // Appending path to origin_ keeps any query text exactly as the caller encoded it.
    SoupMessage* msg = soup_message_new(method.c_str(), (origin_ + path).c_str());
    EXPECT_NE(msg, nullptr) << path;
    // A URL that libsoup can't parse records a failure and yields an empty Reply with status 0.
    if (!msg) return {};
    auto* h = soup_message_get_request_headers(msg);
    for (const auto& [k, v] : headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
    // A body goes out whenever there is one, whatever the method, so a GET can carry the oversized
    // body in the bad-input test. POST and PUT always get a body, even an empty one, with the
    // given content type.
    if (!body.empty() || method == "POST" || method == "PUT") {
      GBytes* b = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(msg, contentType.c_str(), b);
      g_bytes_unref(b);
    }
    GError* err = nullptr;
    // Blocks until the whole answer is read. On a transport error out is null and err says why,
    // and the status is still read from the message.
    GBytes* out = soup_session_send_and_read(session_, msg, nullptr, &err);
    Reply r;
    r.status = static_cast<int>(soup_message_get_status(msg));
    if (out) {
      gsize len = 0;
      const char* d = static_cast<const char*>(g_bytes_get_data(out, &len));
      r.body.assign(d ? d : "", len);
      g_bytes_unref(out);
    }
    if (err) {
      ADD_FAILURE() << method << " " << path << ": " << err->message;
      g_error_free(err);
    }
    // Header names are lower-cased so tests can look them up in one spelling. A repeated header
    // keeps its last value.
    SoupMessageHeadersIter it;
    const char *name, *value;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(msg));
    while (soup_message_headers_iter_next(&it, &name, &value)) r.headers[g_ascii_strdown(name, -1)] = value;
    g_object_unref(msg);
    return r;
  }

  // An empty token sends no Authorization header at all, which differs from sending an empty
  // Bearer value.
  Reply get(const std::string& path, const std::string& token = "") {
    return http("GET", path, "", token.empty() ? std::map<std::string, std::string>{} : auth(token));
  }
  Reply post(const std::string& path, const json& body, const std::string& token = "") {
    return http("POST", path, body.dump(), token.empty() ? std::map<std::string, std::string>{} : auth(token));
  }
  static std::map<std::string, std::string> auth(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // The default password is the one the sample users share. A refused sign-in fails the test and
  // returns an empty object, so token() then yields an empty string.
  json login(const std::string& user, const std::string& password = "velmora-demo") {
    Reply r = post("/api/app2/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.j() : json::object();
  }
  std::string token(const std::string& user) { return login(user).value("accessToken", ""); }

  // Collects the id of each element of a JSON array of titles, in order, so result lists can be
  // compared.
  static std::vector<int64_t> ids(const json& titles) {
    std::vector<int64_t> out;
    for (const auto& t : titles) out.push_back(t["id"].get<int64_t>());
    return out;
  }

  // Opens the event channel; nullptr (with the error text) when refused.
  SoupWebsocketConnection* openEvents(const std::string& authHeader, std::string* error = nullptr) {
    std::string url = origin_ + "/api/events/ws/connect";
    // Replacing the first four characters turns the http origin into a ws URL.
    url.replace(0, 4, "ws");
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (!authHeader.empty())
      soup_message_headers_replace(soup_message_get_request_headers(msg), "Authorization", authHeader.c_str());
    struct Ctx {
      bool done = false;
      SoupWebsocketConnection* conn = nullptr;
      std::string error;
    } ctx;
    // The connect runs on the default main context, so the loop below must iterate it. ctx lives
    // on this stack frame while the loop waits for done.
    soup_session_websocket_connect_async(
        session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          auto* c = static_cast<Ctx*>(d);
          GError* e = nullptr;
          c->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &e);
          if (e) {
            c->error = e->message;
            g_error_free(e);
          }
          c->done = true;
        },
        &ctx);
    // The wait lasts at most 10 seconds. If the handshake hasn't finished by then, the result is
    // nullptr and error stays empty.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(msg);
    if (error) *error = ctx.error;
    return ctx.conn;
  }

  // Runs the main loop until pred holds or the time is up.
  static bool spinUntil(const std::function<bool()>& pred, int ms = 5000) {
    // Each round drains every pending event without blocking, checks pred, then sleeps 20 ms. With
    // the default 5000 ms that is at most about 250 rounds, and pred gets one last check after the
    // deadline.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  // dataDir_ is the temporary folder made in SetUp, and origin_ is the base URL from the service's
  // first output line. pid_ is the running process or 0, and session_ is the libsoup session every
  // helper uses.
  std::string dataDir_;
  std::string origin_;
  GPid pid_ = 0;
  SoupSession* session_ = nullptr;
};

}  // namespace velmora_test
