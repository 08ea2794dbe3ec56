// The stand-in service as a whole: bad input, CORS, the test controls, the
// image proxy and the self-update offer.
#include "devserver_fixture.hpp"

namespace {

using namespace velmora_test;

// ---------------------------------------------------------------------------
// Bad input

TEST_F(DevServer, BadRequestsGet4xxAndHarmNothing) {
  // The token is taken first, so the checks after the loop can show that demo's data survived
  // every refused request.
  std::string t = token("demo");
  // 100 KiB, that is 102400 bytes. The cases expect 413 both when this is a login field and when
  // it is sent as a GET body.
  std::string big(100 * 1024, 'x');
  // withToken sends demo's bearer token. status is the one expected answer for that method, path
  // and body.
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
    // Only the reset case is sent as text/plain, to check that the test controls refuse non-JSON
    // bodies with 415.
    std::string ctype = c.path == "/__test/reset" ? "text/plain" : "application/json";
    Reply r = http(c.method, c.path, c.body, h, ctype);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    // Every JSON error answer must be an object with an error field. Parsing without exceptions
    // turns a broken body into a discarded value, which then fails is_object.
    if (r.headers["content-type"].find("json") != std::string::npos) {
      json j = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("error")) << c.path << ": " << r.body.substr(0, 80);
    }
  }
  // Nothing was lost and the server still answers.
  EXPECT_EQ(get("/api/users/me", t).status, 200);
  // demo's seeded recent titles 3, 7, 12 and the 12 seeded friends are checked here, so any
  // refused request that had written data would show up.
  EXPECT_EQ(get("/api/episodes/saves/recently", t).j(), json({3, 7, 12}));
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=0", t).j()["count"], 12);
}

// A preflight from the app's custom-scheme origin gets 204, with that origin echoed back and both
// requested headers allowed. A foreign origin's preflight gets 403. Its plain GET is still
// answered, but without an allow-origin header.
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
  // The fail rule makes users/me answer 403 even with a valid token, until /__test/clear removes
  // it.
  ASSERT_EQ(post("/__test/fail", {{"endpoint", "users/me"}, {"status", 403}}).status, 200);
  EXPECT_EQ(get("/api/users/me", t).status, 403);
  ASSERT_EQ(post("/__test/malformed", {{"endpoint", "anime/filter"}}).status, 200);
  // The malformed rule keeps status 200 but sends a body that doesn't parse as JSON.
  Reply m = get("/api/anime/filter?size=15&page=0&uhd=true");
  EXPECT_EQ(m.status, 200);
  EXPECT_TRUE(json::parse(m.body, nullptr, false).is_discarded());
  ASSERT_EQ(post("/__test/delay", {{"endpoint", "anime/ids"}, {"ms", 300}, {"times", 1}}).status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/anime/ids?ids=1").status, 200);
  // 280 ms rather than 300 ms leaves room for timer coarseness. The second call below must stay
  // under 250 ms because the rule allowed only one delayed answer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
  t0 = std::chrono::steady_clock::now();
  get("/api/anime/ids?ids=1");  // "times": 1 — the rule is used up
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  ASSERT_EQ(post("/__test/clear", json::object()).status, 200);
  EXPECT_EQ(get("/api/users/me", t).status, 200);

  // Reset brings the sample content back; with keep_sessions the token still works.
  ASSERT_EQ(http("DELETE", "/api/users/friends/friend1", "", auth(t)).status, 200);
  // friend1 was just removed, which dropped demo's friend count to 11. A count of 12 after this
  // reset shows the sample content came back, and the kept session lets the old token still work.
  ASSERT_EQ(post("/__test/reset", {{"keep_sessions", true}}).status, 200);
  EXPECT_EQ(get("/api/users/friends/my?size=5&page=0", t).j()["count"], 12);
  ASSERT_EQ(post("/__test/reset", json::object()).status, 200);
  // A reset without keep_sessions drops the sessions, and an unknown token gets 403 on users/me.
  EXPECT_EQ(get("/api/users/me", t).status, 403);

  // The request log shows what reached the service, still percent-encoded.
  post("/__test/requests", {{"clear", true}});
  get("/api/anime/search?keyword=" + encodeComponent("a&b") + "&limit=10&page=0");
  // The log was cleared just before, so it holds only the one search.
  json log = post("/__test/requests", json::object()).j();
  ASSERT_EQ(log.size(), 1u);
  // The & in the keyword stays as %26 in the logged query, so the log shows the query as it came
  // over the wire, not decoded.
  EXPECT_EQ(log[0]["query"], "keyword=a%26b&limit=10&page=0");
}

TEST_F(DevServer, StreamFormAndMediaDelayControls) {
  // Returns the src of the first source for anime 1, episode 1, team AniDUB with the given
  // quality, or an empty string if no source has that quality.
  auto own = [&](int quality) {
    for (const auto& s : get("/api/kodik/additional/1/1?translation=AniDUB&alt=").j())
      if (s["quality"] == quality) return s["src"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(own(720), origin_ + "/media/hls/e1/720.m3u8");
  ASSERT_EQ(post("/__test/stream-form", {{"anime_id", 1}, {"form", "aes"}}).status, 200);
  EXPECT_EQ(own(720), origin_ + "/media/hls/aes/720.m3u8");
  EXPECT_EQ(own(1080), origin_ + "/media/hls/e1/1080.m3u8");  // only the 720p uploads change
  // A form name containing a path step is refused with 400.
  EXPECT_EQ(post("/__test/stream-form", {{"anime_id", 1}, {"form", "../e2"}}).status, 400);
  ASSERT_EQ(post("/__test/stream-form", {{"anime_id", 1}, {"form", "fmp4"}}).status, 200);
  EXPECT_EQ(own(720), origin_ + "/media/hls/fmp4/720.m3u8");

  // Media answers wait while the delay is set (a missing file too: its 404 waits).
  ASSERT_EQ(post("/__test/media/delay", {{"ms", 300}}).status, 200);
  auto t0 = std::chrono::steady_clock::now();
  // No media exists in this data folder, so the answer is 404, yet it still comes only after the
  // 300 ms delay.
  EXPECT_EQ(get("/media/hls/e1/720.m3u8").status, 404);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));

  // Clear also drops the stream-form setting, so 720p points back at the e1 folder.
  ASSERT_EQ(post("/__test/clear", json::object()).status, 200);
  EXPECT_EQ(own(720), origin_ + "/media/hls/e1/720.m3u8");
}

TEST_F(DevServer, ProxyServesOwnMediaOnlyAndConnectionInfoAnswers) {
  // No media folder in this test's data dir: the proxy finds the file missing, but the
  // address check comes first.
  std::string port = origin_.substr(origin_.rfind(':') + 1);
  // The port is everything after the last colon of origin_. Proxying to the service's own port
  // with a media path passes the address check and then gets 404 for the missing file. Another
  // port, or a path outside media, is refused with 403.
  EXPECT_EQ(get("/proxy/127.0.0.1:" + port + "/media/posters/v/1.jpg").status, 404);
  EXPECT_EQ(get("/proxy/127.0.0.1:1/media/posters/v/1.jpg").status, 403);
  EXPECT_EQ(get("/proxy/127.0.0.1:" + port + "/api/users/me").status, 403);
  // /api/i reports connection info. The sample country is RU until /__test/connection changes it.
  json i = get("/api/i").j();
  EXPECT_EQ(i["country"], "RU");
  EXPECT_TRUE(i.contains("ip") && i.contains("city"));
  post("/__test/connection", {{"country", "DE"}});
  EXPECT_EQ(get("/api/i").j()["country"], "DE");
}


TEST_F(DevServer, UpdateManifestAndPackageFollowTheTestControl) {
  const std::string manifest = "/pcapp/linux/x86_64/manifest.json";
  // Without a package there is never an update.
  EXPECT_EQ(get(manifest).status, 204);
  // Before a package is configured, the manifest answers 204 and the update control refuses any
  // offer with 409.
  EXPECT_EQ(post("/__test/update", {{"offer", "newer"}}).status, 409);

  const std::string package = dataDir_ + "/pkg";
  std::string bytes(5000, '\0');
  // Byte i is i*13 truncated to a char. For example, i = 20 gives 260, which is stored as 4. This
  // gives the body a recognisable pattern for the byte-by-byte comparison below.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(g_file_set_contents(package.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  ASSERT_TRUE(g_file_set_contents((package + ".minisig").c_str(), "signature file", -1, nullptr));
  stopServer();
  // Restarts on the same data folder with the package and its version. The offer controls work
  // only after this.
  startServer({"--update-package", package, "--update-version", "0.5.9"});

  // Each case states what the manifest and the package download must look like under that offer.
  // That covers the reported version, whether a signature and the fixed RFC 3339 date appear,
  // whether Content-Length is sent, and whether the download is altered.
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
    // Every offer is set with chunkDelayMs 5, and in each case the body must still arrive in full.
    ASSERT_EQ(post("/__test/update", {{"offer", c.offer}, {"chunkDelayMs", 5}}).status, 200) << c.offer;
    Reply m = get(manifest);
    ASSERT_EQ(m.status, c.status) << c.offer;
    // The none offer answers 204 and also withdraws the package, so its download gets 404.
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
    // no-length sends the package without a Content-Length header, yet all 5000 bytes still
    // arrive.
    EXPECT_EQ(p.headers.count("content-length"), c.length ? 1u : 0u) << c.offer;
    ASSERT_EQ(p.body.size(), bytes.size()) << c.offer;
    size_t differing = 0;
    for (size_t i = 0; i < bytes.size(); ++i) differing += p.body[i] != bytes[i];
    // tampered alters exactly one byte of the download and keeps its length. Every other offer
    // serves the file unchanged.
    EXPECT_EQ(differing, c.tampered ? 1u : 0u) << c.offer;
  }
  // A status given in the offer overrides the manifest's answer. An unknown offer name gets 400.
  ASSERT_EQ(post("/__test/update", {{"offer", "newer"}, {"status", 503}}).status, 200);
  EXPECT_EQ(get(manifest).status, 503);
  EXPECT_EQ(post("/__test/update", {{"offer", "sideways"}}).status, 400);
}

}  // namespace
