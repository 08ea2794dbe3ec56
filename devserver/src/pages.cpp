// The small web pages of the public site: sign-in in the browser, the short
// title page and the start page.
#include "request_util.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Wraps a body in the site's page shell. The title is escaped here, but the body is inserted as
// given, so callers must escape any text they put in it.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width\"><style>"
         "body{font-family:sans-serif;background:#191919;color:#eee;display:flex;justify-content:center;padding:40px}"
         "main{max-width:420px;width:100%}input,button{display:block;width:100%;box-sizing:border-box;margin:8px 0;"
         "padding:10px;border-radius:8px;border:1px solid #444;background:#222;color:#eee}button{background:#eee;"
         "color:#111;cursor:pointer}.err{color:crimson}a{color:#8ab4f8}</style></head><body><main>" +
         body + "</main></body></html>";
}

std::string signInForm(const std::string& error) {
  return page("Вход в Velmora",
              "<h1>Вход в Velmora</h1>" + (error.empty() ? "" : "<p class=\"err\">" + htmlEscape(error) + "</p>") +
                  "<form method=\"post\" action=\"/auth/goapp\"><label>Имя пользователя<input name=\"username\" "
                  "autocomplete=\"username\" required></label><label>Пароль<input name=\"password\" type=\"password\" "
                  "autocomplete=\"current-password\" required></label><button type=\"submit\">Войти и вернуться в "
                  "приложение</button></form>");
}

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> out;
  // Decodes an application/x-www-form-urlencoded body. A field with no value becomes an empty
  // string, and an undecodable body gives an empty map.
  GHashTable* t = soup_form_decode(body.c_str());
  if (!t) return out;
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, t);
  while (g_hash_table_iter_next(&it, &k, &v)) out[static_cast<char*>(k)] = v ? static_cast<char*>(v) : "";
  g_hash_table_destroy(t);
  return out;
}

Response appRedirect(const json& tokens) {
  std::string link = "velm://auth?access=" + encodeComponent(tokens["accessToken"].get<std::string>()) +
                     "&refresh=" + encodeComponent(tokens["refreshToken"].get<std::string>());
  Response r = Response::html(page("Возвращаемся в приложение",
                                   "<h1>Готово</h1><p>Возвращаемся в приложение…</p><p><a href=\"" + htmlEscape(link) +
                                       "\">Открыть Velmora</a></p>"),
                              302);
  r.headers.emplace_back("Location", link);
  return r;
}

}  // namespace

// Serves /auth/goapp (sign-in with username and password) and /auth/email (sign-in with a mailed
// code). GET and HEAD show the form, and POST signs in and redirects to the app with fresh tokens.
void Server::authPages(Request& rq, Done done) {
  const bool goapp = rq.path == "/auth/goapp";
  const bool email = rq.path == "/auth/email";
  if (!goapp && !email) throw HttpError(404, "not found");
  if (rq.method == "GET" || rq.method == "HEAD") {
    if (goapp) return done(Response::html(signInForm("")));
    const std::string* code = queryValue(rq, "code");
    // The code from the query string pre-fills the form, escaped. It is empty when the query has
    // none.
    std::string value = code ? *code : "";
    return done(Response::html(
        page("Вход по коду", "<h1>Вход по коду</h1><p>Введите код из письма в приложении или войдите здесь.</p>"
                             "<form method=\"post\" action=\"/auth/email\"><label>Код с почты<input name=\"code\" "
                             "required value=\"" +
                                 htmlEscape(value) + "\"></label><button type=\"submit\">Войти</button></form>")));
  }
  if (rq.method != "POST") throw HttpError(405, "method not allowed");
  auto form = formFields(rq.body);
  if (email) {
    // form["code"] inserts an empty entry when the field is absent. An empty code, or one longer
    // than 64 characters, is refused without calling consumeEmailCode.
    auto user = form["code"].empty() || form["code"].size() > 64 ? std::nullopt : consumeEmailCode(form["code"]);
    if (!user)
      return done(Response::html(page("Вход по коду", "<p class=\"err\">Код неверный или устарел.</p>"), 401));
    return done(appRedirect(issueTokens(*user, true)));
  }
  std::string username = form["username"], password = form["password"];
  // Empty or oversized credentials are answered 400 with the form again, before login is called.
  if (username.empty() || password.empty() || username.size() > 200 || password.size() > 1024)
    return done(Response::html(signInForm("Введите имя пользователя и пароль"), 400));
  // The callback answers 401 when login gives no user. An exception raised while tokens are issued
  // becomes a logged 500 answer there.
  login(username, password, rq.msg, [this, done](std::optional<std::string> user) {
    try {
      if (!user) return done(Response::html(signInForm("Неверное имя пользователя или пароль"), 401));
      done(appRedirect(issueTokens(*user, true)));
    } catch (const std::exception& e) {
      logLine(std::string("site sign-in failed: ") + e.what());
      done(Response::error(500, "internal error"));
    }
  });
}

Response Server::shortSitePage(int64_t animeId) {
  // Shows the russian name, or the english one when russian is NULL.
  auto q = db_->prepare("SELECT COALESCE(russian, english), description FROM titles WHERE id = ?");
  q.bind(1, animeId);
  if (!q.step()) throw HttpError(404, "no such title");
  // The raw title goes to page, which escapes it. The heading and description are escaped here.
  return Response::html(page(q.text(0), "<h1>" + htmlEscape(q.text(0)) + "</h1><img src=\"/media/posters/v/" +
                                            std::to_string(animeId) + ".jpg\" width=\"200\" alt=\"\"><p>" +
                                            htmlEscape(q.text(1)) + "</p>"));
}

Response Server::indexPage() {
  return Response::html(page("Velmora", "<h1>Velmora</h1><p>Локальная копия сервиса для разработки.</p>"
                                        "<p><a href=\"/auth/goapp\">Войти через браузер</a></p>"));
}

}  // namespace velmora
