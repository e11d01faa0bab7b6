// A thin layer over SQLite: one connection, prepared statements with bound
// values, cached by their text. Errors are thrown as sql::Error; the RPC
// dispatcher turns them into internal errors and rolls the call back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace olve::server::sql {

class Error : public std::runtime_error {
 public:
  Error(int code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct Null {};
inline constexpr Null null{};

// One statement in use. Taken from the connection's cache and given back,
// reset and with its bindings cleared, when it goes out of scope.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, Null);
  Stmt& bind_blob(int index, std::string_view bytes);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, null);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  Stmt& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when there is one, false when done.
  bool step();
  // Runs a statement that returns no rows (or whose rows are ignored).
  void run();

  bool is_null(int col) const;
  std::int64_t i64(int col) const;
  std::optional<std::int64_t> opt_i64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::string_view blob(int col) const;

 private:
  friend class Db;
  Stmt(class Db* db, sqlite3_stmt* handle, bool cached);
  void check_bind(int rc);
  class Db* db_;
  sqlite3_stmt* handle_;
  bool cached_;
};

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A prepared statement for `sql`, from the cache when one is free.
  Stmt prepare(std::string_view sql);
  // Runs every statement of a script that carries no values (schema text).
  void run_script(std::string_view sql);

  std::int64_t last_insert_id() const;
  int changes() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

  // Single-row helpers.
  std::optional<std::int64_t> scalar_i64(Stmt& stmt);

 private:
  friend class Stmt;
  void release(sqlite3_stmt* handle);
  sqlite3* db_ = nullptr;
  struct Entry {
    sqlite3_stmt* handle;
    bool in_use;
  };
  std::unordered_map<std::string, Entry> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> cached_text_;
};

// BEGIN on construction; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace olve::server::sql
