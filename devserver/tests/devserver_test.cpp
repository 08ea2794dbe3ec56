// Tests of the stand-in service: the real binary started on a free port with a
// fresh data folder, talked to over real HTTP and WebSocket on loopback.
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

using nlohmann::json;
using velmora::encodeComponent;

namespace {

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  json j() const { return json::parse(body); }
};

// A 1x1 PNG picture.
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                              0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-devserver-test-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    dataDir_ = tmpl;
    startServer();
  }

  // Starts the service on the test's data folder; extra options go after the usual ones.
  void startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {VELMORA_DEVSERVER_BIN, "--port", "0", "--data", dataDir_, "--test-controls"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gint out = -1;
    GError* err = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                         nullptr, &pid_, nullptr, &out, nullptr, &err))
        << (err ? err->message : "");
    // The first line on stdout tells where it listens.
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
    origin_ = line.substr(13);
    session_ = soup_session_new();
  }

  void stopServer() {
    if (session_) g_object_unref(session_);
    session_ = nullptr;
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
    gchar* rm[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(dataDir_.c_str()), nullptr};
    g_spawn_sync(nullptr, rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  Reply http(const std::string& method, const std::string& path, const std::string& body = "",
             const std::map<std::string, std::string>& headers = {}, const std::string& contentType = "application/json") {
    SoupMessage* msg = soup_message_new(method.c_str(), (origin_ + path).c_str());
    EXPECT_NE(msg, nullptr) << path;
    if (!msg) return {};
    auto* h = soup_message_get_request_headers(msg);
    for (const auto& [k, v] : headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
    if (!body.empty() || method == "POST" || method == "PUT") {
      GBytes* b = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(msg, contentType.c_str(), b);
      g_bytes_unref(b);
    }
    GError* err = nullptr;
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
    SoupMessageHeadersIter it;
    const char *name, *value;
    soup_message_headers_iter_init(&it, soup_message_get_response_headers(msg));
    while (soup_message_headers_iter_next(&it, &name, &value)) r.headers[g_ascii_strdown(name, -1)] = value;
    g_object_unref(msg);
    return r;
  }

  Reply get(const std::string& path, const std::string& token = "") {
    return http("GET", path, "", token.empty() ? std::map<std::string, std::string>{} : auth(token));
  }
  Reply post(const std::string& path, const json& body, const std::string& token = "") {
    return http("POST", path, body.dump(), token.empty() ? std::map<std::string, std::string>{} : auth(token));
  }
  static std::map<std::string, std::string> auth(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  json login(const std::string& user, const std::string& password = "velmora-demo") {
    Reply r = post("/api/app2/auth/login", {{"username", user}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.j() : json::object();
  }
  std::string token(const std::string& user) { return login(user).value("accessToken", ""); }

  static std::vector<int64_t> ids(const json& titles) {
    std::vector<int64_t> out;
    for (const auto& t : titles) out.push_back(t["id"].get<int64_t>());
    return out;
  }

  // Opens the event channel; nullptr (with the error text) when refused.
  SoupWebsocketConnection* openEvents(const std::string& authHeader, std::string* error = nullptr) {
    std::string url = origin_ + "/api/events/ws/connect";
    url.replace(0, 4, "ws");
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (!authHeader.empty())
      soup_message_headers_replace(soup_message_get_request_headers(msg), "Authorization", authHeader.c_str());
    struct Ctx {
      bool done = false;
      SoupWebsocketConnection* conn = nullptr;
      std::string error;
    } ctx;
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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(msg);
    if (error) *error = ctx.error;
    return ctx.conn;
  }

  // Runs the main loop until pred holds or the time is up.
  static bool spinUntil(const std::function<bool()>& pred, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  std::string dataDir_;
  std::string origin_;
  GPid pid_ = 0;
  SoupSession* session_ = nullptr;
};

// ---------------------------------------------------------------------------
// Sign-in ways and tokens

TEST_F(DevServer, PasswordSignInGivesTokensAndWrongPasswordsAreRefused) {
  json t = login("demo");
  ASSERT_TRUE(t.contains("accessToken") && t.contains("refreshToken"));
  Reply me = get("/api/users/me", t["accessToken"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.j()["username"], "demo");
  EXPECT_NE(me.j()["id"].get<std::string>().find('-'), std::string::npos);

  for (auto [user, pass] : {std::pair{"demo", "wrong"}, std::pair{"nobody-at-all", "velmora-demo"},
                            std::pair{"demo", ""}, std::pair{"DEMO", "velmora-demo"}}) {
    Reply r = post("/api/app2/auth/login", {{"username", user}, {"password", pass}});
    EXPECT_EQ(r.status, 401) << user << " / " << pass;
    EXPECT_TRUE(r.j().contains("error"));
  }
  // friend1..friend12 share the password.
  EXPECT_FALSE(token("friend12").empty());
}

TEST_F(DevServer, EmailCodeSignInWorksOnceAndOnlyForTheSentCode) {
  std::string redirect = origin_ + "/auth/email";
  Reply sent = post("/api/app2/auth/email/send", {{"redirect", redirect}, {"email", "Demo@Velmora.test"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  Reply code = post("/__test/email-code", json::object());
  ASSERT_EQ(code.status, 200);
  std::string c = code.j()["code"];
  EXPECT_EQ(c.size(), 8u);

  EXPECT_EQ(post("/api/app2/auth/email/login", {{"code", "00000000"}}).status, 401);
  Reply ok = post("/api/app2/auth/email/login", {{"code", c}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(get("/api/users/me", ok.j()["accessToken"]).j()["username"], "demo");
  // Single use.
  EXPECT_EQ(post("/api/app2/auth/email/login", {{"code", c}}).status, 401);

  // An unknown address gets the same answer and no code; a foreign redirect is refused.
  EXPECT_EQ(post("/api/app2/auth/email/send", {{"redirect", redirect}, {"email", "who@else.test"}}).status, 200);
  EXPECT_EQ(post("/api/app2/auth/email/send", {{"redirect", "https://evil.test/auth/email"}, {"email", "demo@velmora.test"}})
                .status,
            400);
  // The letter is in the outbox, readable by the owner only.
  GDir* d = g_dir_open((dataDir_ + "/outbox").c_str(), 0, nullptr);
  ASSERT_NE(d, nullptr);
  const char* name = g_dir_read_name(d);
  ASSERT_NE(name, nullptr);
  GStatBuf st;
  ASSERT_EQ(g_stat((dataDir_ + "/outbox/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  g_dir_close(d);
}

TEST_F(DevServer, SiteSignInRedirectsToAnAppLinkWithWorkingTokens) {
  Reply page = get("/auth/goapp");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form"), std::string::npos);

  soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
  SoupMessage* msg = soup_message_new("POST", (origin_ + "/auth/goapp").c_str());
  soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  std::string form = "username=demo&password=velmora-demo";
  GBytes* b = g_bytes_new(form.data(), form.size());
  soup_message_set_request_body_from_bytes(msg, "application/x-www-form-urlencoded", b);
  g_bytes_unref(b);
  GBytes* out = soup_session_send_and_read(session_, msg, nullptr, nullptr);
  if (out) g_bytes_unref(out);
  ASSERT_EQ(soup_message_get_status(msg), 302u);
  std::string link = soup_message_headers_get_one(soup_message_get_response_headers(msg), "Location");
  g_object_unref(msg);
  ASSERT_EQ(link.rfind("velm://auth?access=", 0), 0u) << link;
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
  ASSERT_NE(uri, nullptr);
  GHashTable* q = g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, nullptr);
  std::string access = static_cast<const char*>(g_hash_table_lookup(q, "access"));
  std::string refresh = static_cast<const char*>(g_hash_table_lookup(q, "refresh"));
  g_hash_table_destroy(q);
  g_uri_unref(uri);
  EXPECT_EQ(get("/api/users/me", access).status, 200);
  EXPECT_EQ(post("/api/users/auth/access", {{"refreshToken", refresh}}).status, 200);

  Reply bad = http("POST", "/auth/goapp", "username=demo&password=nope", {}, "application/x-www-form-urlencoded");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.headers.count("location"), 0u);
}

TEST_F(DevServer, TokenRenewalRotatesRefreshAndExpiredTokensAreRefused) {
  json t = login("demo");
  // Full renewal: 201 with both tokens.
  Reply full = post("/api/users/auth/refresh", {{"refreshToken", t["refreshToken"]}});
  ASSERT_EQ(full.status, 201) << full.body;
  json n = full.j();
  ASSERT_TRUE(n.contains("accessToken") && n.contains("refreshToken"));
  EXPECT_NE(n["refreshToken"], t["refreshToken"]);
  EXPECT_EQ(get("/api/users/me", n["accessToken"]).status, 200);
  // The app renews from several requests at once with one refresh token, and
  // asks for an access token with the token it started from right after a
  // full renewal: the replaced token still serves for that short while, and
  // every pair handed out works.
  Reply second = post("/api/users/auth/refresh", {{"refreshToken", t["refreshToken"]}});
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(get("/api/users/me", second.j()["accessToken"]).status, 200);
  Reply fromOld = post("/api/users/auth/access", {{"refreshToken", t["refreshToken"]}});
  ASSERT_EQ(fromOld.status, 200) << fromOld.body;
  EXPECT_EQ(get("/api/users/me", fromOld.j()["accessToken"]).status, 200);
  EXPECT_EQ(post("/api/users/auth/access", {{"refreshToken", second.j()["refreshToken"]}}).status, 200);

  // Access renewal: 200 with an access token only.
  Reply acc = post("/api/users/auth/access", {{"refreshToken", n["refreshToken"]}});
  ASSERT_EQ(acc.status, 200);
  EXPECT_FALSE(acc.j().contains("refreshToken"));

  // An expired access token is refused; the refresh token still renews it.
  ASSERT_EQ(post("/__test/expire-tokens", {{"kind", "access"}}).status, 200);
  EXPECT_EQ(get("/api/users/me", acc.j()["accessToken"]).status, 403);
  Reply again = post("/api/users/auth/access", {{"refreshToken", n["refreshToken"]}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(get("/api/users/me", again.j()["accessToken"]).status, 200);

  // An expired refresh token renews nothing.
  ASSERT_EQ(post("/__test/expire-tokens", {{"kind", "refresh"}, {"username", "demo"}}).status, 200);
  EXPECT_EQ(post("/api/users/auth/refresh", {{"refreshToken", n["refreshToken"]}}).status, 401);
  EXPECT_EQ(post("/api/users/auth/access", {{"refreshToken", n["refreshToken"]}}).status, 401);
}

TEST_F(DevServer, UsersMeAnswers403ForMissingUnknownOrExpiredTokens) {
  std::string refresh = login("demo")["refreshToken"];
  for (const std::string& h : {std::string(""), std::string("Bearer "), std::string("Bearer null"),
                               std::string("Bearer ") + std::string(300, 'x'), std::string("Basic ZGVtbzp4"),
                               "Bearer " + refresh}) {
    std::map<std::string, std::string> headers;
    if (!h.empty()) headers["Authorization"] = h;
    EXPECT_EQ(http("GET", "/api/users/me", "", headers).status, 403) << h.substr(0, 40);
  }
}

// ---------------------------------------------------------------------------
// Catalogue

TEST_F(DevServer, HomeBlockFiltersReturnOnlyMatchingTitles) {
  struct Case {
    std::string query;
    std::function<bool(const json&)> ok;
  } cases[] = {
      {"in_rotate=true", [](const json& t) { return t["in_rotate"] == true; }},
      {"uhd=true", [](const json& t) { return t["uhd"] == true; }},
      {"score_start=7&status=ongoing&kind=tv",
       [](const json& t) { return t["score"] >= 7 && t["status"] == "ongoing" && t["kind"] == "tv"; }},
      {"score_start=9", [](const json& t) { return t["score"] >= 9; }},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/anime/filter?size=15&page=0&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    json list = r.j();
    EXPECT_GE(list.size(), 4u) << c.query;
    EXPECT_LE(list.size(), 15u) << c.query;
    for (const auto& t : list) {
      EXPECT_TRUE(c.ok(t)) << c.query << ": " << t["id"];
      EXPECT_TRUE(t["poster"].get<std::string>().rfind(origin_ + "/media/", 0) == 0);
    }
  }
  // Pages don't overlap.
  auto p0 = ids(get("/api/anime/filter?size=5&page=0").j()), p1 = ids(get("/api/anime/filter?size=5&page=1").j());
  ASSERT_EQ(p0.size(), 5u);
  for (auto id : p1) EXPECT_EQ(std::count(p0.begin(), p0.end(), id), 0);
}

TEST_F(DevServer, SearchTakesTheKeywordWholeWhateverItHolds) {
  struct Case {
    std::string keyword;
    std::vector<int64_t> expected;
  } cases[] = {
      {"клинок", {1}},          {"КЛИНОК РАССВЕТА", {1}}, {"старого маяка", {36}}, {"кошки & драконы", {38}},
      {"голема #2", {39}},      {"звёзды?", {40}},        {"& Драконы", {38}},     {"%", {}},
      {"_", {}},                {"' OR 1=1 --", {}},      {"", {}},                {"клинок&limit=50", {}},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/anime/search?keyword=" + encodeComponent(c.keyword) + "&limit=10&page=0");
    ASSERT_EQ(r.status, 200) << c.keyword;
    EXPECT_EQ(ids(r.j()), c.expected) << c.keyword;
  }
  EXPECT_EQ(get("/api/anime/search?keyword=a&limit=10&page=0").j().size(), 10u);
}

TEST_F(DevServer, IdsComeBackInTheRequestedOrder) {
  EXPECT_EQ(ids(get("/api/anime/ids?ids=7,3,44,1").j()), (std::vector<int64_t>{7, 3, 44, 1}));
  EXPECT_EQ(ids(get("/api/anime/ids?ids=12,999,5").j()), (std::vector<int64_t>{12, 5}));
  json t = get("/api/anime/ids?ids=44").j()[0];
  EXPECT_FALSE(t["titles"].contains("russian"));  // the one title without a Russian name
  EXPECT_EQ(get("/api/anime/ids?ids=1,x").status, 400);
  EXPECT_EQ(get("/api/anime/ids?ids=1,,2").status, 400);
}

// ---------------------------------------------------------------------------
// Episodes and sources

TEST_F(DevServer, EpisodesCarryTheirTranslationsAndSourcesHonourTheQuery) {
  json eps = get("/api/episodes/anime/1").j();
  ASSERT_EQ(eps.size(), 24u);
  EXPECT_EQ(get("/api/episodes/anime/32").j().size(), 1u);
  json trs = eps[0]["translations"];
  std::vector<std::string> titles;
  for (const auto& t : trs) titles.push_back(t["translation"]["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"AniDUB", "Studio Band", "Субтитры", "J&N Union", "Alt.Velmora.App",
                                              "Crunchyroll"}));
  EXPECT_EQ(trs[2]["translation"]["note"], "subtitles");

  auto own = [&](const std::string& tr) {
    Reply r = get("/api/kodik/additional/1/1?translation=" + encodeComponent(tr) + "&alt=");
    EXPECT_EQ(r.status, 200);
    return r.j();
  };
  json anidub = own("AniDUB");
  ASSERT_EQ(anidub.size(), 3u);
  EXPECT_EQ(anidub[0]["quality"], 1080);
  EXPECT_EQ(anidub[0]["translation"], "AniDUB");
  EXPECT_NE(anidub[0]["src"].get<std::string>().find(".m3u8"), std::string::npos);
  json jn = own("J&N Union");  // "&" inside the value
  ASSERT_EQ(jn.size(), 1u);
  EXPECT_TRUE(jn[0]["src"].get<std::string>().ends_with("mp4"));
  EXPECT_FALSE(jn[0].contains("translation"));
  EXPECT_EQ(own("Studio Band")[1]["quality"], 1440);
  EXPECT_TRUE(own("Субтитры").empty());
  EXPECT_EQ(get("/api/kodik/additional/42/1?translation=" + encodeComponent("Studio Band") + "&alt=").j()[0]["src"],
            "only_auth");

  auto outside = [&](const std::string& tr, const std::string& source, const std::string& ip = "1.1.1.1",
                     const std::string& rnd = "417") {
    return get("/api/videos/sources/2/1?translation=" + encodeComponent(tr) + "&source=" + source + "&ip=" + ip +
               "&rnd=" + rnd);
  };
  json kodik = outside("AniDUB", "kodik").j();
  ASSERT_EQ(kodik.size(), 3u);
  EXPECT_EQ(kodik[0]["srcName"], "kodik");
  EXPECT_EQ(kodik[1]["quality"], "480");  // numeric text occurs too
  EXPECT_TRUE(outside("Нет такой", "kodik").j().empty());
  EXPECT_EQ(outside("Alt.Velmora.App", "alt.velmora.app").j().size(), 2u);
  EXPECT_TRUE(outside("AniDUB", "alt.velmora.app").j().empty());  // serves its own team only
  EXPECT_EQ(outside("AniDUB", "kodik", "not-an-ip").status, 400);
  EXPECT_EQ(outside("AniDUB", "kodik", "1.1.1.1", "1000").status, 400);
  EXPECT_EQ(outside("AniDUB", "elsewhere").status, 400);
  EXPECT_EQ(get("/api/videos/sources/2/1?translation=AniDUB&source=kodik").status, 400);

  EXPECT_EQ(get("/api/videos/kodiklink/5").j(), origin_ + "/embed/kodik/5");
  EXPECT_EQ(get("/embed/kodik/5").status, 200);
  json uploads = get("/api/kodik/velmora/list/2").j();
  ASSERT_FALSE(uploads.empty());
  EXPECT_TRUE(uploads[0].contains("translation") && uploads[0].contains("quality"));
  json skips = get("/api/skips/find/1/1").j();
  bool moderated = false, unmoderated = false;
  for (const auto& s : skips) (s["moderated"] == true ? moderated : unmoderated) = true;
  EXPECT_TRUE(moderated && unmoderated);
}

TEST_F(DevServer, SecondaryTeamIsNamedAfterTheSourceAndFollowsItAcrossRestarts) {
  auto teams = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : get(path).j()) out.push_back(e.contains("translation") ? e["translation"].get<std::string>() : "");
    return out;
  };
  auto firstTeam = [&] { return get("/api/episodes/anime/2").j()[0]["translations"][0]["translation"]["title"]; };
  // By default the app's own identifier; the team's name equals it in lower case only.
  EXPECT_EQ(firstTeam(), "Alt.Velmora.App");
  std::string t = token("demo");
  ASSERT_EQ(post("/api/episodes/saves/save",
                 {{"anime_id", 2}, {"number", 1}, {"translation", "Alt.Velmora.App"}, {"time", 10}, {"duration", 60}}, t)
                .status,
            200);

  stopServer();
  startServer({"--secondary-source", "dub.example"});
  EXPECT_EQ(firstTeam(), "Dub.Example");
  auto skipTeams = teams("/api/skips/find/2/1");
  EXPECT_EQ(std::count(skipTeams.begin(), skipTeams.end(), "Dub.Example"), 2);
  EXPECT_EQ(std::count(skipTeams.begin(), skipTeams.end(), "Alt.Velmora.App"), 0);
  EXPECT_EQ(get("/api/kodik/additional/2/1?translation=Dub.Example&alt=").j()[0]["quality"], 576);
  EXPECT_EQ(get("/api/videos/sources/2/1?translation=Dub.Example&source=dub.example&ip=1.1.1.1&rnd=5").j().size(), 2u);
  EXPECT_EQ(get("/api/episodes/saves/anime/2?size=1", t).j()[0]["translation"], "Dub.Example");
}

TEST_F(DevServer, SavesAreStoredAndTheLatestTitleLeadsTheLibrary) {
  std::string t = token("demo");
  json before = get("/api/episodes/saves/recently", t).j();
  ASSERT_EQ(before, json({3, 7, 12}));
  ASSERT_EQ(post("/api/episodes/saves/save",
                 {{"anime_id", 20}, {"number", 2}, {"translation", "AniDUB"}, {"time", 41.6}, {"duration", nullptr}}, t)
                .status,
            200);
  EXPECT_EQ(get("/api/episodes/saves/recently", t).j(), json({20, 3, 7, 12}));
  json latest = get("/api/episodes/saves/anime/20?size=1", t).j();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]["episode"], json({{"anime_id", 20}, {"number", 2}}));
  EXPECT_EQ(latest[0]["time"], 42);
  EXPECT_TRUE(latest[0]["duration"].is_null());
  // The latest save of a title comes first.
  EXPECT_EQ(get("/api/episodes/saves/anime/3?size=1", t).j()[0]["episode"]["number"], 3);
  // Saves are per user.
  EXPECT_TRUE(get("/api/episodes/saves/anime/20?size=1", token("friend2")).j().empty());
}

// ---------------------------------------------------------------------------
// Social

TEST_F(DevServer, FriendRequestsAcceptDeleteAndStatus) {
  std::string demo = token("demo");
  json page0 = get("/api/users/friends/my?size=5&page=0", demo).j();
  EXPECT_EQ(page0["count"], 12);
  EXPECT_EQ(page0["content"].size(), 5u);
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=2", demo).j()["content"].size(), 2u);
  json received = get("/api/users/friends/requests/received?size=5&page=0", demo).j();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0]["sender"]["username"], "aoi");
  EXPECT_EQ(get("/api/users/friends/requests/received?size=5&page=1", demo).j().size(), 1u);

  auto status = [&](const std::string& who, const std::string& as) {
    Reply r = get("/api/users/friends/status/" + who, as);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.front(), '"');  // a bare JSON text
    return r.j().get<std::string>();
  };
  EXPECT_EQ(status("friend1", demo), "friend");
  EXPECT_EQ(status("aoi", demo), "received");
  EXPECT_EQ(status("kaito", demo), "sended");
  EXPECT_EQ(status("nobody", demo), "none");

  // Accepting a received request makes friends.
  ASSERT_EQ(http("PUT", "/api/users/friends/requests/aoi", "", auth(demo)).status, 200);
  EXPECT_EQ(status("aoi", demo), "friend");
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=0", demo).j()["count"], 13);
  // Sending one: the other side sees it as received and can accept it.
  ASSERT_EQ(http("PUT", "/api/users/friends/requests/nobody", "", auth(demo)).status, 200);
  std::string nobody = token("nobody");
  EXPECT_EQ(status("demo", nobody), "received");
  ASSERT_EQ(http("PUT", "/api/users/friends/requests/demo", "", auth(nobody)).status, 200);
  EXPECT_EQ(status("nobody", demo), "friend");
  EXPECT_EQ(http("PUT", "/api/users/friends/requests/nobody", "", auth(demo)).status, 409);
  // Ending the friendship.
  ASSERT_EQ(http("DELETE", "/api/users/friends/aoi", "", auth(demo)).status, 200);
  EXPECT_EQ(status("aoi", demo), "none");
  EXPECT_EQ(status("demo", token("aoi")), "none");
  EXPECT_EQ(http("DELETE", "/api/users/friends/aoi", "", auth(demo)).status, 404);

  // User search and info.
  json found = get("/api/app2/users/search/" + encodeComponent("FRIEND1"), demo).j()["content"];
  std::vector<std::string> names;
  for (const auto& u : found) names.push_back(u["username"]);
  EXPECT_EQ(names, (std::vector<std::string>{"friend1", "friend10", "friend11", "friend12"}));
  for (const std::string q : {"a b", "&", "#", "?", "a/b"})
    EXPECT_EQ(get("/api/app2/users/search/" + encodeComponent(q), demo).j()["content"].size(), 0u) << q;
  EXPECT_EQ(get("/api/users/info/friend3", demo).j()["level"], 9);
  EXPECT_EQ(get("/api/users/info/ghost", demo).status, 404);
}

TEST_F(DevServer, EventChannelTurnsWatchMessagesIntoPresence) {
  std::string err;
  EXPECT_EQ(openEvents("", &err), nullptr);
  EXPECT_EQ(openEvents("Bearer null", &err), nullptr);

  std::string t = token("demo");
  SoupWebsocketConnection* ws = openEvents("Bearer " + t, &err);
  ASSERT_NE(ws, nullptr) << err;
  // Junk first: logged and ignored, the connection stays.
  for (const char* junk : {"not json", "{}", "[1,2]", "{\"key\":\"send_watch_data\",\"value\":{\"anime_id\":\"x\"}}",
                           "{\"key\":\"other\",\"value\":{}}"})
    soup_websocket_connection_send_text(ws, junk);
  soup_websocket_connection_send_text(
      ws, R"({"key":"send_watch_data","value":{"anime_id":9,"episode":4,"translation":"AniDUB","time":125,"agent":"Desktop App","anime_title":"Хроники летающего острова"}})");
  json rec;
  ASSERT_TRUE(spinUntil([&] {
    json list = get("/api/events/presense?users=demo", t).j();
    if (list.size() != 1) return false;
    rec = list[0];
    return true;
  }));
  EXPECT_EQ(soup_websocket_connection_get_state(ws), SOUP_WEBSOCKET_STATE_OPEN);
  EXPECT_EQ(rec["anime_title"], "Хроники летающего острова");
  EXPECT_EQ(rec["episode"], 4);
  EXPECT_EQ(rec["translation"], "AniDUB");
  EXPECT_EQ(rec["time"], 125);
  EXPECT_NEAR(rec["updated_at"].get<double>(), static_cast<double>(velmora::nowSeconds()), 5.0);

  // Several users in one call: fresh (friend1, friend2) and stale (friend3) sample presence; none for friend4.
  // friend2's `updated_at` comes as numeric text, the others' as numbers.
  json many = get("/api/events/presense?users=friend1,friend2,friend3,friend4", t).j();
  ASSERT_EQ(many.size(), 3u);
  int64_t now = velmora::nowSeconds();
  for (const auto& p : many) {
    bool asText = p["username"] == "friend2";
    ASSERT_EQ(p["updated_at"].is_string(), asText) << p.dump();
    int64_t at = asText ? std::stoll(p["updated_at"].get<std::string>()) : p["updated_at"].get<int64_t>();
    if (p["username"] == "friend3") EXPECT_GT(now - at, 30);
    else EXPECT_LE(now - at, 30);
  }

  // Test controls: a dropped connection ends, and refused handshakes stay refused until cleared.
  bool closed = false;
  g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer d) { *static_cast<bool*>(d) = true; }),
                   &closed);
  ASSERT_EQ(post("/__test/events/drop", {{"mode", "abort"}}).j()["dropped"], 1);
  EXPECT_TRUE(spinUntil([&] { return closed; }));
  g_object_unref(ws);
  ASSERT_EQ(post("/__test/events/refuse", {{"refuse", true}}).status, 200);
  EXPECT_EQ(openEvents("Bearer " + t, &err), nullptr);
  ASSERT_EQ(post("/__test/clear", json::object()).status, 200);
  ws = openEvents("Bearer " + t, &err);
  ASSERT_NE(ws, nullptr) << err;
  // "error": the client's WebSocket layer reports a protocol error, then the connection ends.
  std::string reported;
  g_signal_connect(ws, "error", G_CALLBACK(+[](SoupWebsocketConnection*, GError* e, gpointer d) {
                     *static_cast<std::string*>(d) = e->message;
                   }),
                   &reported);
  ASSERT_EQ(post("/__test/events/drop", {{"mode", "error"}}).j()["dropped"], 1);
  EXPECT_TRUE(spinUntil([&] { return soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_CLOSED; }));
  EXPECT_FALSE(reported.empty());
  g_object_unref(ws);
}

TEST_F(DevServer, UploadedPicturesAreServedAndOtherFilesRefused) {
  std::string t = token("demo");
  auto upload = [&](const std::string& kind, const std::string& part, const std::string& data, const std::string& tok) {
    std::string boundary = "velmoraBoundary42";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part +
                       "\"; filename=\"x\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    std::map<std::string, std::string> h;
    if (!tok.empty()) h = auth(tok);
    return http("POST", "/api/media/a/upload/" + kind, body, h, "multipart/form-data; boundary=" + boundary);
  };
  std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  ASSERT_EQ(upload("avatar", "upload", png, t).status, 201);
  Reply served = get("/media/user/demo/60");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.headers["content-type"], "image/png");
  ASSERT_EQ(upload("banner", "upload", png, t).status, 201);
  EXPECT_EQ(get("/media/userbanner/demo").body, png);

  EXPECT_EQ(upload("avatar", "upload", "#!/bin/sh\necho not a picture\n", t).status, 415);
  EXPECT_EQ(upload("avatar", "file", png, t).status, 400);
  EXPECT_EQ(upload("avatar", "upload", "", t).status, 400);
  EXPECT_EQ(upload("cover", "upload", png, t).status, 400);
  EXPECT_EQ(upload("avatar", "upload", png, "").status, 401);
  // The refused uploads changed nothing.
  EXPECT_EQ(get("/media/user/demo/60").body, png);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(DevServer, BadRequestsGet4xxAndHarmNothing) {
  std::string t = token("demo");
  std::string big(100 * 1024, 'x');
  struct Case {
    std::string method, path, body;
    bool withToken;
    int status;
  } cases[] = {
      {"POST", "/api/app2/auth/login", "{not json", false, 400},
      {"POST", "/api/app2/auth/login", "[1,2]", false, 400},
      {"POST", "/api/app2/auth/login", "", false, 400},
      {"POST", "/api/app2/auth/login", R"({"username":"demo"})", false, 400},
      {"POST", "/api/app2/auth/login", R"({"username":1,"password":2})", false, 400},
      {"POST", "/api/app2/auth/login", "{\"username\":\"" + big + "\"}", false, 413},
      {"GET", "/api/anime/filter?size=15&page=0", big, false, 413},
      {"POST", "/api/users/auth/refresh", R"({"refreshToken":null})", false, 400},
      {"POST", "/api/users/auth/refresh", R"({"refreshToken":"forged"})", false, 401},
      {"POST", "/api/app2/auth/email/login", R"({"code":12345678})", false, 400},
      {"POST", "/api/app2/auth/email/send", R"({"email":"no-at-sign","redirect":"x"})", false, 400},
      {"POST", "/api/episodes/saves/save", R"({"anime_id":"1","number":1,"translation":"AniDUB","time":1})", true, 400},
      {"POST", "/api/episodes/saves/save", R"({"anime_id":1,"number":99,"translation":"AniDUB","time":1})", true, 404},
      {"POST", "/api/episodes/saves/save", R"({"anime_id":1,"number":1,"translation":"AniDUB","time":-5})", true, 400},
      {"POST", "/api/episodes/saves/save", R"({"anime_id":1,"number":1,"translation":"AniDUB","time":1})", false, 401},
      {"POST", "/api/reports/catch/", R"({"classification":"x","error":{"a":1}})", false, 400},
      {"GET", "/api/anime/filter?size=abc", "", false, 400},
      {"GET", "/api/anime/filter?size=100000", "", false, 400},
      {"GET", "/api/anime/filter?uhd=maybe", "", false, 400},
      {"GET", "/api/anime/search?limit=10", "", false, 400},
      {"GET", "/api/episodes/anime/abc", "", false, 400},
      {"GET", "/api/episodes/anime/" + std::string(39, 'a') + "%D0%B6", "", false, 400},  // a long, non-ASCII number
      {"GET", "/api/episodes/anime/9999", "", false, 404},
      {"GET", "/api/users/info/%C3%28", "", true, 400},  // not UTF-8
      {"GET", "/api/users/info/ghost", "", true, 404},
      {"PUT", "/api/users/friends/requests/ghost", "", true, 404},
      {"PUT", "/api/users/friends/requests/demo", "", true, 400},
      {"GET", "/api/users/friends/my?size=5&page=0", "", false, 401},
      {"DELETE", "/api/users/me", "", true, 405},
      {"GET", "/api/no/such/endpoint", "", false, 404},
      {"GET", "/media/../velmora.db", "", false, 404},
      {"GET", "/media/posters/v/..%2F..%2Fvelmora.db", "", false, 400},
      {"GET", "/proxy/example.com/media/posters/v/1.jpg", "", false, 403},
      {"POST", "/__test/reset", "{}", false, 415},  // test controls take JSON only
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    if (c.withToken) h = auth(t);
    std::string ctype = c.path == "/__test/reset" ? "text/plain" : "application/json";
    Reply r = http(c.method, c.path, c.body, h, ctype);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    if (r.headers["content-type"].find("json") != std::string::npos) {
      json j = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("error")) << c.path << ": " << r.body.substr(0, 80);
    }
  }
  // Nothing was lost and the server still answers.
  EXPECT_EQ(get("/api/users/me", t).status, 200);
  EXPECT_EQ(get("/api/episodes/saves/recently", t).j(), json({3, 7, 12}));
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=0", t).j()["count"], 12);
}

TEST_F(DevServer, CorsAllowsTheAppOriginOnly) {
  Reply pre = http("OPTIONS", "/api/users/me", "",
                   {{"Origin", "velmora://app"},
                    {"Access-Control-Request-Method", "GET"},
                    {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "velmora://app");
  EXPECT_NE(pre.headers["access-control-allow-headers"].find("Authorization"), std::string::npos);
  EXPECT_NE(pre.headers["access-control-allow-headers"].find("Content-Type"), std::string::npos);
  EXPECT_EQ(http("GET", "/api/anime/ids?ids=1", "", {{"Origin", "velmora://app"}}).headers["access-control-allow-origin"],
            "velmora://app");
  EXPECT_EQ(http("OPTIONS", "/api/users/me", "", {{"Origin", "https://evil.test"}}).status, 403);
  EXPECT_EQ(http("GET", "/api/anime/ids?ids=1", "", {{"Origin", "https://evil.test"}}).headers.count(
                "access-control-allow-origin"),
            0u);
}

TEST_F(DevServer, TestControlsFailDelayMalformAndReset) {
  std::string t = token("demo");
  ASSERT_EQ(post("/__test/fail", {{"endpoint", "users/me"}, {"status", 403}}).status, 200);
  EXPECT_EQ(get("/api/users/me", t).status, 403);
  ASSERT_EQ(post("/__test/malformed", {{"endpoint", "anime/filter"}}).status, 200);
  Reply m = get("/api/anime/filter?size=15&page=0&uhd=true");
  EXPECT_EQ(m.status, 200);
  EXPECT_TRUE(json::parse(m.body, nullptr, false).is_discarded());
  ASSERT_EQ(post("/__test/delay", {{"endpoint", "anime/ids"}, {"ms", 300}, {"times", 1}}).status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/anime/ids?ids=1").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
  t0 = std::chrono::steady_clock::now();
  get("/api/anime/ids?ids=1");  // "times": 1 — the rule is used up
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  ASSERT_EQ(post("/__test/clear", json::object()).status, 200);
  EXPECT_EQ(get("/api/users/me", t).status, 200);

  // Reset brings the sample content back; with keep_sessions the token still works.
  ASSERT_EQ(http("DELETE", "/api/users/friends/friend1", "", auth(t)).status, 200);
  ASSERT_EQ(post("/__test/reset", {{"keep_sessions", true}}).status, 200);
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=0", t).j()["count"], 12);
  ASSERT_EQ(post("/__test/reset", json::object()).status, 200);
  EXPECT_EQ(get("/api/users/me", t).status, 403);

  // The request log shows what reached the service, still percent-encoded.
  post("/__test/requests", {{"clear", true}});
  get("/api/anime/search?keyword=" + encodeComponent("a&b") + "&limit=10&page=0");
  json log = post("/__test/requests", json::object()).j();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["query"], "keyword=a%26b&limit=10&page=0");
}

TEST_F(DevServer, ProxyServesOwnMediaOnlyAndConnectionInfoAnswers) {
  // No media folder in this test's data dir: the proxy finds the file missing, but the
  // address check comes first.
  std::string port = origin_.substr(origin_.rfind(':') + 1);
  EXPECT_EQ(get("/proxy/127.0.0.1:" + port + "/media/posters/v/1.jpg").status, 404);
  EXPECT_EQ(get("/proxy/127.0.0.1:1/media/posters/v/1.jpg").status, 403);
  EXPECT_EQ(get("/proxy/127.0.0.1:" + port + "/api/users/me").status, 403);
  json i = get("/api/i").j();
  EXPECT_EQ(i["country"], "RU");
  EXPECT_TRUE(i.contains("ip") && i.contains("city"));
  post("/__test/connection", {{"country", "DE"}});
  EXPECT_EQ(get("/api/i").j()["country"], "DE");
}

}  // namespace

namespace {

TEST_F(DevServer, UpdateManifestAndPackageFollowTheTestControl) {
  const std::string manifest = "/pcapp/linux/x86_64/manifest.json";
  // Without a package there is never an update.
  EXPECT_EQ(get(manifest).status, 204);
  EXPECT_EQ(post("/__test/update", {{"offer", "newer"}}).status, 409);

  const std::string package = dataDir_ + "/pkg";
  std::string bytes(5000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(g_file_set_contents(package.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  ASSERT_TRUE(g_file_set_contents((package + ".minisig").c_str(), "signature file", -1, nullptr));
  stopServer();
  startServer({"--update-package", package, "--update-version", "0.5.9"});

  struct Case {
    const char* offer;
    int status;
    const char* version;
    bool signature;
    bool rfc3339Date;
    bool length;
    bool tampered;
  } cases[] = {
      {"newer", 200, "0.5.9", true, true, true, false},
      {"current", 200, "0.5.8", true, true, true, false},
      {"tampered", 200, "0.5.9", true, true, true, true},
      {"no-signature", 200, "0.5.9", false, true, true, false},
      {"bad-date", 200, "0.5.9", true, false, true, false},
      {"no-length", 200, "0.5.9", true, true, false, false},
      {"none", 204, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(post("/__test/update", {{"offer", c.offer}, {"chunkDelayMs", 5}}).status, 200) << c.offer;
    Reply m = get(manifest);
    ASSERT_EQ(m.status, c.status) << c.offer;
    if (c.status == 204) {
      EXPECT_EQ(get("/pcapp/linux/x86_64/package").status, 404);
      continue;
    }
    json entry = m.j()["platforms"]["linux-x86_64"];
    EXPECT_EQ(m.j()["version"], c.version) << c.offer;
    EXPECT_EQ(entry.contains("signature"), c.signature) << c.offer;
    if (c.signature) EXPECT_EQ(entry["signature"], "c2lnbmF0dXJlIGZpbGU=") << c.offer;
    EXPECT_EQ(m.j()["pub_date"] == "2026-12-01T12:00:00Z", c.rfc3339Date) << c.offer;
    ASSERT_EQ(entry["url"], origin_ + "/pcapp/linux/x86_64/package");

    Reply p = get("/pcapp/linux/x86_64/package");
    ASSERT_EQ(p.status, 200) << c.offer;
    EXPECT_EQ(p.headers.count("content-length"), c.length ? 1u : 0u) << c.offer;
    ASSERT_EQ(p.body.size(), bytes.size()) << c.offer;
    size_t differing = 0;
    for (size_t i = 0; i < bytes.size(); ++i) differing += p.body[i] != bytes[i];
    EXPECT_EQ(differing, c.tampered ? 1u : 0u) << c.offer;
  }
  ASSERT_EQ(post("/__test/update", {{"offer", "newer"}, {"status", 503}}).status, 200);
  EXPECT_EQ(get(manifest).status, 503);
  EXPECT_EQ(post("/__test/update", {{"offer", "sideways"}}).status, 400);
}

}  // namespace
