#include "db.hpp"

#include "util.hpp"

namespace velmora {

// Does not finalize: cache_ owns the handle and Db's destructor finalizes it. A moved-from Stmt
// has a null s_ and skips this.
Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes. The const char* overload needs this, because its
  // std::string is a temporary gone before the statement steps. The explicit length keeps embedded
  // zero bytes.
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

// Any other result code, including busy after the 5000 ms timeout, becomes a DbError carrying the
// connection's message.
bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("sqlite step: ") + sqlite3_errmsg(db_));
}

// Steps until SQLITE_DONE; any rows are discarded.
void Stmt::run() {
  while (step()) {
  }
}

std::string Stmt::text(int col) const {
  const unsigned char* t = sqlite3_column_text(s_, col);
  // A SQL NULL gives a null pointer and comes back as an empty string, so callers that must tell
  // NULL apart use isNull.
  if (!t) return "";
  // sqlite3_column_bytes is called after sqlite3_column_text, so the length is that of the
  // converted UTF-8 text.
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

// casefold(x): Unicode-aware lower-casing, so that search ignores letter case in Cyrillic too.
static void sqlCaseFold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL in gives NULL out, so COALESCE and IS NULL still work on the result.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string f = caseFold(t ? t : "");
  // f is local, so SQLITE_TRANSIENT makes SQLite copy it before the function returns.
  sqlite3_result_text(ctx, f.data(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
}

Db::Db(const std::string& path) {
  // SQLITE_OPEN_NOMUTEX drops the connection's own locking, so one Db must not be used by two
  // threads at the same time.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 can fail yet return a handle carrying the error message, and that handle
    // must still be closed. A null handle means the allocation failed.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open database " + path + ": " + msg);
  }
  // Waits up to 5000 ms on a locked database before a step or exec reports busy.
  sqlite3_busy_timeout(db_, 5000);
  // Registered per connection. Queries calling casefold, such as the catalogue search, fail to
  // prepare on a connection without it.
  sqlite3_create_function(db_, "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlCaseFold, nullptr,
                          nullptr);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  // SQLite keeps foreign_keys per connection and off by default, so the schema's ON DELETE CASCADE
  // clauses act only because of this line.
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
  // Cached statements are finalized first, because sqlite3_close returns SQLITE_BUSY and leaves
  // the connection open while statements remain.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  // sqlite3_exec runs every ';'-separated statement, which createSchema relies on. The error text
  // is allocated by SQLite and released with sqlite3_free.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError("sqlite: " + msg);
  }
}

Stmt Db::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  // The cache key is the exact SQL text, so different spacing gives separate entries. A failing
  // prepare caches nothing, and its error includes the SQL.
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw DbError(std::string("sqlite prepare: ") + sqlite3_errmsg(db_) + " in " + sql);
    it = cache_.emplace(sql, s).first;
  }
  return Stmt(it->second, db_);
}

void Db::createSchema() {
  // IF NOT EXISTS makes reruns harmless, but it also means an existing table keeps its old
  // columns.
  exec(R"SQL(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  avatar_file TEXT,
  banner_file TEXT
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('access', 'refresh')),
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS email_codes (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS titles (
  id INTEGER PRIMARY KEY,
  russian TEXT,
  english TEXT NOT NULL,
  japanese TEXT NOT NULL,
  has_horizontal INTEGER NOT NULL,
  uhd INTEGER NOT NULL,
  score REAL NOT NULL,
  rating TEXT NOT NULL,
  description TEXT NOT NULL,
  genres TEXT NOT NULL,
  season TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  in_rotate INTEGER NOT NULL,
  banned INTEGER NOT NULL,
  only_auth INTEGER NOT NULL,
  episodes_total INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS translations (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL UNIQUE,
  note TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS episodes (
  id INTEGER PRIMARY KEY,
  anime_id INTEGER NOT NULL REFERENCES titles(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  season INTEGER NOT NULL,
  UNIQUE (anime_id, number)
);
CREATE TABLE IF NOT EXISTS episode_translations (
  episode_id INTEGER NOT NULL REFERENCES episodes(id) ON DELETE CASCADE,
  translation_id INTEGER NOT NULL REFERENCES translations(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (episode_id, translation_id)
);
CREATE TABLE IF NOT EXISTS uploads (
  id INTEGER PRIMARY KEY,
  anime_id INTEGER NOT NULL REFERENCES titles(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  translation_id INTEGER NOT NULL REFERENCES translations(id) ON DELETE CASCADE,
  quality INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('hls', 'mp4', 'only_auth')),
  variant INTEGER NOT NULL,
  uploader TEXT NOT NULL,
  with_translation INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS uploads_episode ON uploads(anime_id, number);
CREATE TABLE IF NOT EXISTS skips (
  id INTEGER PRIMARY KEY,
  anime_id INTEGER NOT NULL REFERENCES titles(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  translation TEXT NOT NULL,
  start_s REAL NOT NULL,
  end_s REAL NOT NULL,
  moment_type TEXT NOT NULL,
  moderated INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS skips_episode ON skips(anime_id, number);
CREATE TABLE IF NOT EXISTS saves (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  anime_id INTEGER NOT NULL REFERENCES titles(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  translation TEXT NOT NULL,
  time INTEGER NOT NULL,
  duration INTEGER,
  updated_at REAL NOT NULL,
  PRIMARY KEY (user_id, anime_id, number)
);
CREATE INDEX IF NOT EXISTS saves_recent ON saves(user_id, updated_at);
CREATE TABLE IF NOT EXISTS friendships (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  friend_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at REAL NOT NULL,
  PRIMARY KEY (user_id, friend_id)
);
CREATE TABLE IF NOT EXISTS friend_requests (
  id INTEGER PRIMARY KEY,
  sender_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  receiver_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at REAL NOT NULL,
  UNIQUE (sender_id, receiver_id)
);
CREATE TABLE IF NOT EXISTS presence (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  anime_id INTEGER NOT NULL,
  anime_title TEXT NOT NULL,
  episode INTEGER NOT NULL,
  translation TEXT,
  time INTEGER,
  agent TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  live INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS reports (
  id INTEGER PRIMARY KEY,
  classification TEXT NOT NULL,
  error TEXT NOT NULL,
  user_id TEXT,
  created_at INTEGER NOT NULL
);
)SQL");
}

bool Db::migrateAndSeed(const std::string& demoPasswordHash) {
  // The schema is created outside the transaction. transaction uses BEGIN IMMEDIATE, taking the
  // write lock up front. If seed throws, the rollback drops the marker too, so the next start
  // seeds again.
  createSchema();
  bool seeded = false;
  transaction([&] {
    auto q = prepare("SELECT value FROM meta WHERE key = 'seeded'");
    if (!q.step()) {
      seed(demoPasswordHash);
      prepare("INSERT INTO meta (key, value) VALUES ('seeded', '1')").run();
      seeded = true;
    } else {
      // Started before with another secondary source: its team follows.
      renameSecondaryTeam();
    }
  });
  return seeded;
}

void Db::clearAll(bool keepSessions) {
  // Children first, so that no foreign key is left dangling mid-way.
  for (const char* t : {"reports", "presence", "friend_requests", "friendships", "saves", "skips", "uploads",
                        "episode_translations", "episodes", "translations", "titles", "email_codes"}) {
    // With foreign keys on, each DELETE is checked immediately, so removing a parent row that is
    // still referenced would fail. Deleting child tables first avoids that.
    exec(std::string("DELETE FROM ") + t);
  }
  if (!keepSessions) {
    // tokens reference users, so they are deleted before users.
    exec("DELETE FROM tokens");
    exec("DELETE FROM users");
  } else {
    // Users keep their ids (seeding reuses them), so tokens stay valid.
    exec("UPDATE users SET avatar_file = NULL, banner_file = NULL");
  }
  // Deleting meta removes the 'seeded' marker; resetToSample writes it again after seeding.
  exec("DELETE FROM meta");
}

void Db::resetToSample(const std::string& demoPasswordHash, bool keepSessions) {
  // Clearing and seeding share one transaction, so a throw anywhere in seed restores the previous
  // contents.
  transaction([&] {
    clearAll(keepSessions);
    seed(demoPasswordHash);
    prepare("INSERT INTO meta (key, value) VALUES ('seeded', '1')").run();
  });
}

}  // namespace velmora
