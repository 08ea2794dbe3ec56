// The stand-in service's API over real HTTP and WebSocket: sign-in, catalogue,
// episodes and sources, saves, friends, presence and uploads.
#include "devserver_fixture.hpp"

namespace {

using namespace velmora_test;

// ---------------------------------------------------------------------------
// Sign-in ways and tokens

TEST_F(DevServer, PasswordSignInGivesTokensAndWrongPasswordsAreRefused) {
  // Signs in with the shared sample password. The access token then identifies demo on users/me.
  json t = login("demo");
  ASSERT_TRUE(t.contains("accessToken") && t.contains("refreshToken"));
  Reply me = get("/api/users/me", t["accessToken"]);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.j()["username"], "demo");
  // The user id is a string containing a hyphen. get<std::string> would throw if it were a number.
  EXPECT_NE(me.j()["id"].get<std::string>().find('-'), std::string::npos);

  // A wrong password, an unknown name, an empty password and the name in capitals all get 401 with
  // an error field. Password sign-in therefore matches names exactly.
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
  // The address is sent in mixed case and still reaches demo, as the code sign-in below shows.
  Reply sent = post("/api/app2/auth/email/send", {{"redirect", redirect}, {"email", "Demo@Velmora.test"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The test control hands back the code the service generated, which is 8 characters long.
  Reply code = post("/__test/email-code", json::object());
  ASSERT_EQ(code.status, 200);
  std::string c = code.j()["code"];
  EXPECT_EQ(c.size(), 8u);

  // A code that was never sent is refused with 401.
  EXPECT_EQ(post("/api/app2/auth/email/login", {{"code", "00000000"}}).status, 401);
  Reply ok = post("/api/app2/auth/email/login", {{"code", c}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(get("/api/users/me", ok.j()["accessToken"]).j()["username"], "demo");
  // Single use.
  EXPECT_EQ(post("/api/app2/auth/email/login", {{"code", c}}).status, 401);

  // An unknown address gets the same answer and no code; a foreign redirect is refused.
  EXPECT_EQ(post("/api/app2/auth/email/send", {{"redirect", redirect}, {"email", "who@else.test"}}).status, 200);
  // A redirect on a foreign origin gets 400, while the service's own /auth/email was accepted
  // above.
  EXPECT_EQ(post("/api/app2/auth/email/send", {{"redirect", "https://evil.test/auth/email"}, {"email", "demo@velmora.test"}})
                .status,
            400);
  // The letter is in the outbox, readable by the owner only.
  GDir* d = g_dir_open((dataDir_ + "/outbox").c_str(), 0, nullptr);
  ASSERT_NE(d, nullptr);
  // Only the first entry is read. The mode check masks off the file-type bits and expects read and
  // write for the owner only.
  const char* name = g_dir_read_name(d);
  ASSERT_NE(name, nullptr);
  GStatBuf st;
  ASSERT_EQ(g_stat((dataDir_ + "/outbox/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  g_dir_close(d);
}

TEST_F(DevServer, SiteSignInRedirectsToAnAppLinkWithWorkingTokens) {
  // The sign-in page is a plain HTML form.
  Reply page = get("/auth/goapp");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form"), std::string::npos);

  // Removes content decoding from the shared session for the rest of this test.
  soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
  SoupMessage* msg = soup_message_new("POST", (origin_ + "/auth/goapp").c_str());
  // NO_REDIRECT keeps the 302 itself, so its Location, an app link with a custom scheme, can be
  // read instead of followed.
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
  // The link must start with the velm scheme and carry the access token first. Both tokens come
  // back as query parameters.
  ASSERT_EQ(link.rfind("velm://auth?access=", 0), 0u) << link;
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
  ASSERT_NE(uri, nullptr);
  // g_uri_parse_params decodes the query into a table, from which access and refresh are read.
  GHashTable* q = g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, nullptr);
  std::string access = static_cast<const char*>(g_hash_table_lookup(q, "access"));
  std::string refresh = static_cast<const char*>(g_hash_table_lookup(q, "refresh"));
  g_hash_table_destroy(q);
  g_uri_unref(uri);
  EXPECT_EQ(get("/api/users/me", access).status, 200);
  // The refresh token from the link works on the access-renewal endpoint.
  EXPECT_EQ(post("/api/users/auth/access", {{"refreshToken", refresh}}).status, 200);

  // A wrong password answers 401 with no Location, so no app link is handed out.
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
  // Renewing again with the original, already replaced refresh token still gives 201 and working
  // tokens, and so does access renewal from it. The second pair's own refresh token is valid as
  // well.
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(get("/api/users/me", second.j()["accessToken"]).status, 200);
  Reply fromOld = post("/api/users/auth/access", {{"refreshToken", t["refreshToken"]}});
  ASSERT_EQ(fromOld.status, 200) << fromOld.body;
  EXPECT_EQ(get("/api/users/me", fromOld.j()["accessToken"]).status, 200);
  EXPECT_EQ(post("/api/users/auth/access", {{"refreshToken", second.j()["refreshToken"]}}).status, 200);

  // Access renewal: 200 with an access token only.
  Reply acc = post("/api/users/auth/access", {{"refreshToken", n["refreshToken"]}});
  // Access renewal answers 200 and leaves the refresh token as it was.
  ASSERT_EQ(acc.status, 200);
  EXPECT_FALSE(acc.j().contains("refreshToken"));

  // An expired access token is refused; the refresh token still renews it.
  ASSERT_EQ(post("/__test/expire-tokens", {{"kind", "access"}}).status, 200);
  // After access tokens are expired, the old one gets 403 on users/me, while the refresh token
  // still yields a fresh access token.
  EXPECT_EQ(get("/api/users/me", acc.j()["accessToken"]).status, 403);
  Reply again = post("/api/users/auth/access", {{"refreshToken", n["refreshToken"]}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(get("/api/users/me", again.j()["accessToken"]).status, 200);

  // An expired refresh token renews nothing.
  ASSERT_EQ(post("/__test/expire-tokens", {{"kind", "refresh"}, {"username", "demo"}}).status, 200);
  // Once demo's refresh tokens are expired, both renewal endpoints answer 401.
  EXPECT_EQ(post("/api/users/auth/refresh", {{"refreshToken", n["refreshToken"]}}).status, 401);
  EXPECT_EQ(post("/api/users/auth/access", {{"refreshToken", n["refreshToken"]}}).status, 401);
}

TEST_F(DevServer, UsersMeAnswers403ForMissingUnknownOrExpiredTokens) {
  std::string refresh = login("demo")["refreshToken"];
  // Six header forms are tried: no header, an empty bearer, the literal null, a 300-character
  // token, another auth scheme, and a refresh token used as an access token. users/me answers 403
  // to each, never 401.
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
  // Each case pairs a filter query with the rule that every returned title must meet.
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
    // Each filter must match between 4 and 15 titles, the upper bound being the page size.
    EXPECT_GE(list.size(), 4u) << c.query;
    EXPECT_LE(list.size(), 15u) << c.query;
    for (const auto& t : list) {
      EXPECT_TRUE(c.ok(t)) << c.query << ": " << t["id"];
      // Posters are absolute URLs under the service's own /media/ path.
      EXPECT_TRUE(t["poster"].get<std::string>().rfind(origin_ + "/media/", 0) == 0);
    }
  }
  // Pages don't overlap.
  auto p0 = ids(get("/api/anime/filter?size=5&page=0").j()), p1 = ids(get("/api/anime/filter?size=5&page=1").j());
  // With size 5, page 0 and page 1 must share no id.
  ASSERT_EQ(p0.size(), 5u);
  for (auto id : p1) EXPECT_EQ(std::count(p0.begin(), p0.end(), id), 0);
}

TEST_F(DevServer, SearchTakesTheKeywordWholeWhateverItHolds) {
  // Matching ignores letter case, as the all-capitals keyword shows, and treats &, # and ?
  // literally. % and _ match nothing, so they are not wildcards. The SQL-like text, the empty
  // keyword and the keyword carrying &limit=50 each find nothing; the last does so because the
  // whole text, encoded, is the keyword.
  struct Case {
    std::string keyword;
    std::vector<int64_t> expected;
  } cases[] = {
      {"клинок", {1}},          {"КЛИНОК РАССВЕТА", {1}}, {"старого маяка", {36}}, {"кошки & драконы", {38}},
      {"голема #2", {39}},      {"звёзды?", {40}},        {"& Драконы", {38}},     {"%", {}},
      {"_", {}},                {"' OR 1=1 --", {}},      {"", {}},                {"клинок&limit=50", {}},
  };
  for (const auto& c : cases) {
    // encodeComponent puts every character of the keyword into the one parameter.
    Reply r = get("/api/anime/search?keyword=" + encodeComponent(c.keyword) + "&limit=10&page=0");
    ASSERT_EQ(r.status, 200) << c.keyword;
    EXPECT_EQ(ids(r.j()), c.expected) << c.keyword;
  }
  // A keyword that matches widely is capped at the limit of 10.
  EXPECT_EQ(get("/api/anime/search?keyword=a&limit=10&page=0").j().size(), 10u);
}

TEST_F(DevServer, IdsComeBackInTheRequestedOrder) {
  // Titles come back in the order asked, not sorted by id. The unknown id 999 is left out without
  // an error.
  EXPECT_EQ(ids(get("/api/anime/ids?ids=7,3,44,1").j()), (std::vector<int64_t>{7, 3, 44, 1}));
  EXPECT_EQ(ids(get("/api/anime/ids?ids=12,999,5").j()), (std::vector<int64_t>{12, 5}));
  json t = get("/api/anime/ids?ids=44").j()[0];
  EXPECT_FALSE(t["titles"].contains("russian"));  // the one title without a Russian name
  // A non-numeric or empty element makes the whole request fail with 400.
  EXPECT_EQ(get("/api/anime/ids?ids=1,x").status, 400);
  EXPECT_EQ(get("/api/anime/ids?ids=1,,2").status, 400);
}

// ---------------------------------------------------------------------------
// Episodes and sources

TEST_F(DevServer, EpisodesCarryTheirTranslationsAndSourcesHonourTheQuery) {
  // Anime 1 has 24 episodes, and anime 32 has just one.
  json eps = get("/api/episodes/anime/1").j();
  ASSERT_EQ(eps.size(), 24u);
  EXPECT_EQ(get("/api/episodes/anime/32").j().size(), 1u);
  json trs = eps[0]["translations"];
  std::vector<std::string> titles;
  for (const auto& t : trs) titles.push_back(t["translation"]["title"]);
  // The first episode's teams come in this fixed order, and the subtitle team carries a note.
  EXPECT_EQ(titles, (std::vector<std::string>{"AniDUB", "Studio Band", "Субтитры", "J&N Union", "Alt.Velmora.App",
                                              "Crunchyroll"}));
  EXPECT_EQ(trs[2]["translation"]["note"], "subtitles");

  // Fetches the service's own sources for anime 1, episode 1 and one team, expecting 200.
  auto own = [&](const std::string& tr) {
    Reply r = get("/api/kodik/additional/1/1?translation=" + encodeComponent(tr) + "&alt=");
    EXPECT_EQ(r.status, 200);
    return r.j();
  };
  json anidub = own("AniDUB");
  // AniDUB has three sources, highest quality first, served as HLS playlists.
  ASSERT_EQ(anidub.size(), 3u);
  EXPECT_EQ(anidub[0]["quality"], 1080);
  EXPECT_EQ(anidub[0]["translation"], "AniDUB");
  EXPECT_NE(anidub[0]["src"].get<std::string>().find(".m3u8"), std::string::npos);
  // The & in the team name travels encoded. This team has a single MP4 source with no translation
  // field.
  json jn = own("J&N Union");  // "&" inside the value
  ASSERT_EQ(jn.size(), 1u);
  EXPECT_TRUE(jn[0]["src"].get<std::string>().ends_with("mp4"));
  EXPECT_FALSE(jn[0].contains("translation"));
  EXPECT_EQ(own("Studio Band")[1]["quality"], 1440);
  // The subtitle team has no sources of its own.
  EXPECT_TRUE(own("Субтитры").empty());
  // For anime 42 the src is the literal text only_auth instead of a URL.
  EXPECT_EQ(get("/api/kodik/additional/42/1?translation=" + encodeComponent("Studio Band") + "&alt=").j()[0]["src"],
            "only_auth");

  // Asks the outside-source endpoint for anime 2, episode 1 with a team, a source name, a client
  // address and a rnd number. The default values are accepted.
  auto outside = [&](const std::string& tr, const std::string& source, const std::string& ip = "1.1.1.1",
                     const std::string& rnd = "417") {
    return get("/api/videos/sources/2/1?translation=" + encodeComponent(tr) + "&source=" + source + "&ip=" + ip +
               "&rnd=" + rnd);
  };
  json kodik = outside("AniDUB", "kodik").j();
  // AniDUB has three outside sources, and the first names the source it came from.
  ASSERT_EQ(kodik.size(), 3u);
  EXPECT_EQ(kodik[0]["srcName"], "kodik");
  EXPECT_EQ(kodik[1]["quality"], "480");  // numeric text occurs too
  EXPECT_TRUE(outside("Нет такой", "kodik").j().empty());
  EXPECT_EQ(outside("Alt.Velmora.App", "alt.velmora.app").j().size(), 2u);
  EXPECT_TRUE(outside("AniDUB", "alt.velmora.app").j().empty());  // serves its own team only
  // Each of these gets 400: a malformed address, rnd 1000 (while 417 and 5 pass), an unknown
  // source, and a request missing both address and rnd.
  EXPECT_EQ(outside("AniDUB", "kodik", "not-an-ip").status, 400);
  EXPECT_EQ(outside("AniDUB", "kodik", "1.1.1.1", "1000").status, 400);
  EXPECT_EQ(outside("AniDUB", "elsewhere").status, 400);
  EXPECT_EQ(get("/api/videos/sources/2/1?translation=AniDUB&source=kodik").status, 400);

  // The link endpoint answers with a JSON string, the service's own embed page for that title, and
  // that page answers 200.
  EXPECT_EQ(get("/api/videos/kodiklink/5").j(), origin_ + "/embed/kodik/5");
  EXPECT_EQ(get("/embed/kodik/5").status, 200);
  // Each entry in anime 2's uploads list carries a team and a quality.
  json uploads = get("/api/kodik/velmora/list/2").j();
  ASSERT_FALSE(uploads.empty());
  EXPECT_TRUE(uploads[0].contains("translation") && uploads[0].contains("quality"));
  json skips = get("/api/skips/find/1/1").j();
  bool moderated = false, unmoderated = false;
  // Each skip sets one of the two flags. Both must end up set, so the sample mixes moderated and
  // unmoderated skips.
  for (const auto& s : skips) (s["moderated"] == true ? moderated : unmoderated) = true;
  EXPECT_TRUE(moderated && unmoderated);
}

TEST_F(DevServer, SecondaryTeamIsNamedAfterTheSourceAndFollowsItAcrossRestarts) {
  // Lists the team name of each entry at path, with an empty string for any entry without a
  // translation field.
  auto teams = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : get(path).j()) out.push_back(e.contains("translation") ? e["translation"].get<std::string>() : "");
    return out;
  };
  auto firstTeam = [&] { return get("/api/episodes/anime/2").j()[0]["translations"][0]["translation"]["title"]; };
  // By default the app's own identifier; the team's name equals it in lower case only.
  EXPECT_EQ(firstTeam(), "Alt.Velmora.App");
  std::string t = token("demo");
  // This save is made under the default team name, before the restart.
  ASSERT_EQ(post("/api/episodes/saves/save",
                 {{"anime_id", 2}, {"number", 1}, {"translation", "Alt.Velmora.App"}, {"time", 10}, {"duration", 60}}, t)
                .status,
            200);

  stopServer();
  // Same data folder, new secondary source name. The test expects the team to become Dub.Example,
  // with each dot-separated part capitalised.
  startServer({"--secondary-source", "dub.example"});
  EXPECT_EQ(firstTeam(), "Dub.Example");
  auto skipTeams = teams("/api/skips/find/2/1");
  // Both skips of the secondary team move to the new name, and none keep the old one.
  EXPECT_EQ(std::count(skipTeams.begin(), skipTeams.end(), "Dub.Example"), 2);
  EXPECT_EQ(std::count(skipTeams.begin(), skipTeams.end(), "Alt.Velmora.App"), 0);
  EXPECT_EQ(get("/api/kodik/additional/2/1?translation=Dub.Example&alt=").j()[0]["quality"], 576);
  EXPECT_EQ(get("/api/videos/sources/2/1?translation=Dub.Example&source=dub.example&ip=1.1.1.1&rnd=5").j().size(), 2u);
  // The save written as Alt.Velmora.App before the restart now reads back under the new team name.
  EXPECT_EQ(get("/api/episodes/saves/anime/2?size=1", t).j()[0]["translation"], "Dub.Example");
}

TEST_F(DevServer, SavesAreStoredAndTheLatestTitleLeadsTheLibrary) {
  std::string t = token("demo");
  json before = get("/api/episodes/saves/recently", t).j();
  // These are demo's sample recent titles, newest first.
  ASSERT_EQ(before, json({3, 7, 12}));
  // A fractional time and a null duration are both accepted.
  ASSERT_EQ(post("/api/episodes/saves/save",
                 {{"anime_id", 20}, {"number", 2}, {"translation", "AniDUB"}, {"time", 41.6}, {"duration", nullptr}}, t)
                .status,
            200);
  // The newly saved title 20 moves to the front.
  EXPECT_EQ(get("/api/episodes/saves/recently", t).j(), json({20, 3, 7, 12}));
  json latest = get("/api/episodes/saves/anime/20?size=1", t).j();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]["episode"], json({{"anime_id", 20}, {"number", 2}}));
  // The time 41.6 comes back as 42.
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
  // demo has 12 friends, so with size 5 the pages hold 5, 5 and 2.
  json page0 = get("/api/users/friends/my?size=5&page=0", demo).j();
  EXPECT_EQ(page0["count"], 12);
  EXPECT_EQ(page0["content"].size(), 5u);
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=2", demo).j()["content"].size(), 2u);
  // There are six received requests: five on page 0, led by aoi, and one on page 1.
  json received = get("/api/users/friends/requests/received?size=5&page=0", demo).j();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0]["sender"]["username"], "aoi");
  EXPECT_EQ(get("/api/users/friends/requests/received?size=5&page=1", demo).j().size(), 1u);

  // Reads how the user of token as relates to who. The answer is a bare JSON string, not an
  // object.
  auto status = [&](const std::string& who, const std::string& as) {
    Reply r = get("/api/users/friends/status/" + who, as);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.front(), '"');  // a bare JSON text
    return r.j().get<std::string>();
  };
  EXPECT_EQ(status("friend1", demo), "friend");
  EXPECT_EQ(status("aoi", demo), "received");
  // The statuses are friend, received, sended and none, spelled as the service sends them.
  EXPECT_EQ(status("kaito", demo), "sended");
  EXPECT_EQ(status("nobody", demo), "none");

  // Accepting a received request makes friends.
  ASSERT_EQ(http("PUT", "/api/users/friends/requests/aoi", "", auth(demo)).status, 200);
  EXPECT_EQ(status("aoi", demo), "friend");
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=0", demo).j()["count"], 13);
  // Sending one: the other side sees it as received and can accept it.
  ASSERT_EQ(http("PUT", "/api/users/friends/requests/nobody", "", auth(demo)).status, 200);
  std::string nobody = token("nobody");
  // demo's request shows as received on nobody's side. nobody then sending one back acts as
  // acceptance, and a further request between friends gets 409.
  EXPECT_EQ(status("demo", nobody), "received");
  ASSERT_EQ(http("PUT", "/api/users/friends/requests/demo", "", auth(nobody)).status, 200);
  EXPECT_EQ(status("nobody", demo), "friend");
  EXPECT_EQ(http("PUT", "/api/users/friends/requests/nobody", "", auth(demo)).status, 409);
  // Ending the friendship.
  ASSERT_EQ(http("DELETE", "/api/users/friends/aoi", "", auth(demo)).status, 200);
  // Deleting ends the friendship on both sides, and deleting again finds nothing, giving 404.
  EXPECT_EQ(status("aoi", demo), "none");
  EXPECT_EQ(status("demo", token("aoi")), "none");
  EXPECT_EQ(http("DELETE", "/api/users/friends/aoi", "", auth(demo)).status, 404);

  // User search and info.
  json found = get("/api/app2/users/search/" + encodeComponent("FRIEND1"), demo).j()["content"];
  std::vector<std::string> names;
  for (const auto& u : found) names.push_back(u["username"]);
  // Search ignores case and returns every name containing friend1, in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"friend1", "friend10", "friend11", "friend12"}));
  // Spaces, &, #, ? and a slash, all encoded into the path, find no users.
  for (const std::string q : {"a b", "&", "#", "?", "a/b"})
    EXPECT_EQ(get("/api/app2/users/search/" + encodeComponent(q), demo).j()["content"].size(), 0u) << q;
  // friend3's sample level is 9, and an unknown user gets 404.
  EXPECT_EQ(get("/api/users/info/friend3", demo).j()["level"], 9);
  EXPECT_EQ(get("/api/users/info/ghost", demo).status, 404);
}

TEST_F(DevServer, EventChannelTurnsWatchMessagesIntoPresence) {
  std::string err;
  // A missing header or a null bearer is refused at the handshake, so the result is nullptr.
  EXPECT_EQ(openEvents("", &err), nullptr);
  EXPECT_EQ(openEvents("Bearer null", &err), nullptr);

  std::string t = token("demo");
  SoupWebsocketConnection* ws = openEvents("Bearer " + t, &err);
  ASSERT_NE(ws, nullptr) << err;
  // Junk first: logged and ignored, the connection stays.
  for (const char* junk : {"not json", "{}", "[1,2]", "{\"key\":\"send_watch_data\",\"value\":{\"anime_id\":\"x\"}}",
                           "{\"key\":\"other\",\"value\":{}}"})
    soup_websocket_connection_send_text(ws, junk);
  // Only this message, which has a numeric anime_id, should turn into presence.
  soup_websocket_connection_send_text(
      ws, R"({"key":"send_watch_data","value":{"anime_id":9,"episode":4,"translation":"AniDUB","time":125,"agent":"Desktop App","anime_title":"Хроники летающего острова"}})");
  json rec;
  // The message travels over the socket while the query goes over HTTP, so polling repeats until
  // demo's one record appears, for up to 5 seconds.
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
  // updated_at is a number within 5 seconds of now.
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
    // 30 seconds separates fresh sample presence from stale.
    if (p["username"] == "friend3") EXPECT_GT(now - at, 30);
    else EXPECT_LE(now - at, 30);
  }

  // Test controls: a dropped connection ends, and refused handshakes stay refused until cleared.
  bool closed = false;
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK. The
  // flag closed lives on this stack frame.
  g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer d) { *static_cast<bool*>(d) = true; }),
                   &closed);
  // dropped counts the connections cut, here demo's one. Abort mode makes the client see closed.
  ASSERT_EQ(post("/__test/events/drop", {{"mode", "abort"}}).j()["dropped"], 1);
  EXPECT_TRUE(spinUntil([&] { return closed; }));
  g_object_unref(ws);
  // While refuse is set, every handshake fails even with a valid token. /__test/clear lifts it.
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
  // Error mode makes the client report an error, after which the state goes to closed.
  ASSERT_EQ(post("/__test/events/drop", {{"mode", "error"}}).j()["dropped"], 1);
  EXPECT_TRUE(spinUntil([&] { return soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_CLOSED; }));
  EXPECT_FALSE(reported.empty());
  g_object_unref(ws);
}

TEST_F(DevServer, UploadedPicturesAreServedAndOtherFilesRefused) {
  std::string t = token("demo");
  // Builds a one-part multipart body by hand with a fixed boundary, claiming image/png whatever
  // data holds. kind picks the upload endpoint and part names the form field.
  auto upload = [&](const std::string& kind, const std::string& part, const std::string& data, const std::string& tok) {
    std::string boundary = "velmoraBoundary42";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part +
                       "\"; filename=\"x\"\r\nContent-Type: image/png\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    std::map<std::string, std::string> h;
    if (!tok.empty()) h = auth(tok);
    return http("POST", "/api/media/a/upload/" + kind, body, h, "multipart/form-data; boundary=" + boundary);
  };
  std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  // A valid avatar gets 201 and is then served without a token at /media/user/demo/60, byte for
  // byte and as image/png.
  ASSERT_EQ(upload("avatar", "upload", png, t).status, 201);
  Reply served = get("/media/user/demo/60");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.headers["content-type"], "image/png");
  ASSERT_EQ(upload("banner", "upload", png, t).status, 201);
  EXPECT_EQ(get("/media/userbanner/demo").body, png);

  // A shell script sent as image/png is refused with 415, so the data itself is checked and not
  // only the claimed type. A wrong field name, an empty part and an unknown kind get 400, and a
  // missing token gets 401.
  EXPECT_EQ(upload("avatar", "upload", "#!/bin/sh\necho not a picture\n", t).status, 415);
  EXPECT_EQ(upload("avatar", "file", png, t).status, 400);
  EXPECT_EQ(upload("avatar", "upload", "", t).status, 400);
  EXPECT_EQ(upload("cover", "upload", png, t).status, 400);
  EXPECT_EQ(upload("avatar", "upload", png, "").status, 401);
  // The refused uploads changed nothing.
  EXPECT_EQ(get("/media/user/demo/60").body, png);
}

}  // namespace
