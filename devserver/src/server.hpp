// The stand-in Velmora service: one libsoup server carrying the API, the event
// channel, media, the image proxy and the small web pages.
#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "db.hpp"

namespace velmora {

struct Options {
  int port = 0;
  std::string dataDir;
  std::string mediaDir;  // generated sample media; empty: <dataDir>/media
  bool testControls = false;
  std::vector<std::string> appOrigins{"velmora://app"};
  std::string secondarySource = "alt.velmora.app";  // the app's own build setting
  std::string demoPassword = "velmora-demo";
  std::string country = "RU";
  std::string city = "Москва";
  bool verbose = false;
  // Self-update of the app: the package offered under /pcapp/ (its signature is
  // <package>.minisig) and its version. No package: the manifest answers 204.
  std::string updatePackage;
  std::string updateVersion;
  std::string appVersion = "0.5.8";  // what the "current" offer names
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const nlohmann::json& j, int status = 200);
  static Response raw(std::string jsonText, int status = 200);
  static Response error(int status, const std::string& message);
  static Response html(std::string page, int status = 200);
};

using Done = std::function<void(Response)>;

struct Request {
  SoupServerMessage* msg = nullptr;
  std::string method;
  std::string path;                  // still percent-encoded
  std::vector<std::string> seg;      // decoded segments after /api/
  std::map<std::string, std::string> query;
  std::string rawQuery;
  std::string body;
};

// One endpoint under /api/: its path in decoded segments ("*" stands for any one
// segment), its method (GET also answers HEAD) and its handler. Handlers throw
// HttpError for a 4xx answer and call `done` exactly once, now or later.
struct ApiRoute {
  std::vector<std::string> path;
  std::string method;
  std::function<void(Request&, Done)> handle;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the database (seeding it on first start) and starts listening on the
  // thread-default main context. Throws on failure.
  void start();
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The underlying server, for harnesses that watch its requests (the fuzz target).
  SoupServer* soupServer() const { return server_; }

 private:
  struct Rule {
    std::string method;  // empty: any
    int status = 0;
    int delayMs = 0;
    bool malformed = false;
    int times = -1;  // -1: until cleared
  };
  struct Logged {
    std::string method, path, query;
    int status = 0;
    double at = 0;
  };

  static void onEarly(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer self);
  static void onEventsHandshake(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer self);
  static void onWebsocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection*, gpointer self);

  // Transport (transport.cpp): listening, limits, CORS, the event channel's socket.
  void handle(SoupServerMessage* msg, GHashTable* query);
  void finish(SoupServerMessage* msg, const Response& r, const std::string& method, const std::string& path,
              const std::string& rawQuery, double started);
  void applyCors(SoupServerMessage* msg);
  bool originAllowed(const std::string& origin) const;

  // Routing (routing.cpp): which part answers a path; the API's route table.
  void route(Request& rq, Done done);
  void api(Request& rq, Done done);  // with the test rules in front (test_controls.cpp)
  void apiRoute(Request& rq, Done done);
  std::vector<ApiRoute> apiRoutes();

  // API endpoints by resource, each beside its handlers.
  std::vector<ApiRoute> accountRoutes();    // accounts.cpp
  std::vector<ApiRoute> catalogueRoutes();  // catalogue.cpp
  std::vector<ApiRoute> episodeRoutes();    // episodes.cpp
  std::vector<ApiRoute> watchRoutes();      // watching.cpp: saves and skips
  std::vector<ApiRoute> socialRoutes();     // social.cpp
  std::vector<ApiRoute> mediaRoutes();      // media_routes.cpp
  std::vector<ApiRoute> reportRoutes();     // test_controls.cpp

  // Media and the image proxy (media_routes.cpp).
  Response media(const Request& rq, const std::vector<std::string>& parts, bool proxied);
  Response proxy(const Request& rq);
  // Public site pages (pages.cpp; the embedded player page in episodes.cpp).
  void authPages(Request& rq, Done done);
  Response embedPage(const Request& rq, int64_t animeId);
  Response shortSitePage(int64_t animeId);
  Response indexPage();
  // Test controls (test_controls.cpp).
  void testControl(Request& rq, Done done);

  // Self-update (updates.cpp).
  struct UpdateOffer {
    std::string offer = "none";  // none, current, newer, tampered, no-signature, bad-date, no-length
    int status = 0;              // answer the manifest with this status instead
    int chunkDelayMs = 0;        // the package comes in pieces with this pause between them
    int manifestDelayMs = 0;     // the manifest answers this much later
  };
  static void onUpdates(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer self);
  void updates(SoupServerMessage* msg, const std::string& path);
  Response updateManifest();
  void updatePackageBody(SoupServerMessage* msg);
  Response updateControl(const nlohmann::json& body);
  // Adds a title's next episode with the translations and uploads of its first.
  nlohmann::json addEpisode(int64_t animeId);

  // Session and account (accounts.cpp).
  std::optional<std::string> bearerUser(SoupServerMessage* msg);
  std::string requireUser(const Request& rq);  // the bearer's user, else 401
  nlohmann::json issueTokens(const std::string& userId, bool withRefresh);
  void verifyPasswordAsync(SoupServerMessage* msg, std::string hash, std::string password,
                           std::function<void(bool)> then);
  void hashPasswordAsync(SoupServerMessage* msg, std::string password, std::function<void(std::string)> then);
  void login(const std::string& username, const std::string& password, SoupServerMessage* msg,
             std::function<void(std::optional<std::string>)> then);
  std::optional<std::string> consumeEmailCode(const std::string& code);
  Response emailSend(const nlohmann::json& body);

  // Records (catalogue.cpp, accounts.cpp, social.cpp, episodes.cpp).
  const std::string& titleJson(int64_t id);
  std::string titleList(Stmt& q);
  nlohmann::json userJson(const std::string& userId, bool self = false);
  std::optional<std::string> userIdByName(const std::string& username);
  std::string friendStatus(const std::string& me, const std::string& other);
  std::string streamUrl(int64_t episodeNumber, int variant, const std::string& tag) const;

  // Event channel: watch messages become presence (social.cpp).
  void onWatchMessage(const std::string& userId, const std::string& text);
  void refreshLivePresence();

  // Test rules (test_controls.cpp).
  bool ruleFor(const Request& rq, Rule& out);
  // Goes on with the request after `ms` (the message waits meanwhile).
  void later(int ms, Request& rq, Done done, std::function<void(Request&, Done)> proceed);
  // While the service plays a lost network (test control "offline"): closes the
  // request's connection without an answer and returns true.
  bool cutWhileOffline(SoupServerMessage* msg, const std::string& path);
  void resetState(bool keepSessions);

  Options opts_;
  std::unique_ptr<Db> db_;
  std::vector<ApiRoute> routes_;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::string demoHash_;
  std::string dummyHash_;
  guint liveTimer_ = 0;
  std::unordered_map<int64_t, std::string> titleCache_;
  std::unordered_map<std::string, std::string> catalogueCache_;
  std::set<SoupWebsocketConnection*> sockets_;
  std::map<SoupWebsocketConnection*, std::string> socketUser_;

  // Test controls.
  std::map<std::string, Rule> rules_;
  bool refuseEvents_ = false;
  bool offline_ = false;
  // Every answer under /media/ waits this long (test control "media/delay").
  int mediaDelayMs_ = 0;
  // Titles whose own 720p uploads play another form of the stream: "fmp4" or
  // "aes" (test control "stream-form").
  std::map<int64_t, std::string> streamForm_;
  int refuseStatus_ = 503;
  std::optional<std::pair<std::string, std::string>> lastEmailCode_;
  std::optional<nlohmann::json> connectionOverride_;
  std::vector<Logged> requestLog_;
  int failedCodeAttempts_ = 0;
  UpdateOffer updateOffer_;
};

}  // namespace velmora
