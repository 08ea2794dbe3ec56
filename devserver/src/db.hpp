// SQLite access for the stand-in service: a connection with cached prepared
// statements, the schema and the sample content.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Db;

// A prepared statement borrowed from the connection's cache; reset and
// unbound again when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_) { o.s_ = nullptr; }
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, const std::string& v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
  Stmt& bindNull(int i);
  Stmt& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bindNull(i); }

  // Steps once; true while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  double f64(int col) const { return sqlite3_column_double(s_, col); }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string text(int col) const;

 private:
  sqlite3_stmt* s_;
  sqlite3* db_;
};

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql);
  Stmt prepare(const std::string& sql);
  int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

  // Runs fn inside one transaction; rolls back when it throws.
  template <class F>
  void transaction(F&& fn) {
    exec("BEGIN IMMEDIATE");
    try {
      fn();
      exec("COMMIT");
    } catch (...) {
      try {
        exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

  // The translation title of the secondary source's team in the sample content
  // (see secondaryTeamTitle); set before seeding.
  void setSecondaryTeam(std::string title) { secondaryTeam_ = std::move(title); }

  // Creates the tables when missing; seeds the sample content into an empty database.
  // An existing one gets the current secondary team's title. Returns true when it seeded.
  bool migrateAndSeed(const std::string& demoPasswordHash);
  // Deletes every row and seeds the sample content again, in one transaction.
  void resetToSample(const std::string& demoPasswordHash, bool keepSessions);

 private:
  void createSchema();
  void seed(const std::string& demoPasswordHash);
  void clearAll(bool keepSessions);
  void renameSecondaryTeam();

  sqlite3* db_ = nullptr;
  std::string secondaryTeam_ = "Alt.Velmora.App";
  std::map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace velmora
