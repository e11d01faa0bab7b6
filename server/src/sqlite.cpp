/*
 * Wraps one SQLite connection and its prepared statements. Db::prepare hands out a Stmt that the
 * caller binds, steps and reads, and whose destructor either returns the handle to the cache or
 * finalizes it. Two maps kept in step, text to handle and handle to text, track which cached
 * statements are busy. Transaction runs its BEGIN, COMMIT and ROLLBACK through the same cache. A
 * Db must outlive each Stmt and Transaction made from it.
 */
#include "sqlite.hpp"

namespace olve::server::sql {

Stmt::Stmt(Db* db, sqlite3_stmt* handle, bool cached) : db_(db), handle_(handle), cached_(cached) {}

// Clearing the source's handle leaves one owner, so the handle is not released twice.
Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), handle_(other.handle_), cached_(other.cached_) {
  other.handle_ = nullptr;
}

Stmt::~Stmt() {
  if (!handle_) return;
  // A statement left in the middle of its rows would keep its read open, and old bindings would
  // carry over to the next user of the cached handle.
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
  if (cached_)
    db_->release(handle_);
  else
    sqlite3_finalize(handle_);
}

void Stmt::check_bind(int rc) {
  if (rc != SQLITE_OK) throw Error(rc, "bind failed: " + db_->error_text());
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(handle_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step(). A view with a null data pointer binds NULL, not empty text.
  check_bind(sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, Null) {
  check_bind(sqlite3_bind_null(handle_, index));
  return *this;
}

Stmt& Stmt::bind_blob(int index, std::string_view bytes) {
  check_bind(sqlite3_bind_blob64(handle_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything but a row or the end is thrown, including a lock still held when the busy timeout
  // runs out.
  throw Error(rc, db_->error_text());
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(handle_, col) == SQLITE_NULL; }

std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(handle_, col); }

std::optional<std::int64_t> Stmt::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

std::string Stmt::text(int col) const {
  // The text call comes before the byte count because it may convert the value: an integer 42
  // becomes "42", and the count is then 2. NULL gives an empty string; opt_text keeps the two
  // apart.
  const unsigned char* p = sqlite3_column_text(handle_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(handle_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

// The view points into SQLite's own memory and ends with the next step(), a reset or the end of
// the Stmt, so copy the bytes to keep them.
std::string_view Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(handle_, col);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(handle_, col)));
}

Db::Db(const std::string& path) {
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one Db
  // at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open can still leave a handle to close, and ~Db does not run when the constructor
    // throws. The message is copied first because it belongs to the handle.
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw Error(rc, "cannot open database " + path + ": " + text);
  }
  // Error::code() then tells a unique violation from a foreign key violation instead of reporting
  // a plain constraint error for both.
  sqlite3_extended_result_codes(db_, 1);
  // Waits up to 5000 ms for another connection's lock before a call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() {
  // sqlite3_close refuses to close while statements remain, so the cached ones are finalized
  // first.
  for (auto& [text, entry] : cache_) sqlite3_finalize(entry.handle);
  if (db_) sqlite3_close(db_);
}

// The key is the exact text, so a difference in spacing makes a second entry. Only the first
// statement in the text is compiled; scripts go through run_script.
Stmt Db::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.handle, true);
  }
  sqlite3_stmt* handle = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &handle,
                              nullptr);
  if (rc != SQLITE_OK) throw Error(rc, "prepare failed: " + error_text() + " in: " + key);
  if (it == cache_.end()) {
    cache_.emplace(key, Entry{handle, true});
    cached_text_.emplace(handle, std::move(key));
    return Stmt(this, handle, true);
  }
  // The cached copy is busy (a query nested inside the same query): use a
  // statement of its own.
  return Stmt(this, handle, false);
}

void Db::release(sqlite3_stmt* handle) {
  auto it = cached_text_.find(handle);
  if (it == cached_text_.end()) return;
  // Only the flag changes; the compiled statement stays in the cache until ~Db.
  cache_[it->second].in_use = false;
}

// Compiles each statement just before running it, since an index can only be compiled once the
// table created earlier in the script exists. It opens no transaction: without one around it, a
// failure halfway leaves the earlier statements applied.
void Db::run_script(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* handle = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &handle, &next);
    if (rc != SQLITE_OK) throw Error(rc, "prepare failed: " + error_text());
    tail = next;
    if (!handle) continue;  // white space or a comment
    // Not cached, so the handle is finalized at the end of each round, also when run() throws.
    Stmt stmt(this, handle, false);
    stmt.run();
  }
}

std::int64_t Db::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
// Counts rows changed directly by the latest INSERT, UPDATE or DELETE; rows removed by a foreign
// key cascade are not included.
int Db::changes() const { return sqlite3_changes(db_); }
std::string Db::error_text() const { return sqlite3_errmsg(db_); }

// No row and a NULL in the first column both give nullopt.
std::optional<std::int64_t> Db::scalar_i64(Stmt& stmt) {
  if (!stmt.step()) return std::nullopt;
  return stmt.opt_i64(0);
}

// IMMEDIATE takes the write lock here, so waiting for another writer happens before any work is
// done. SQLite does not nest BEGIN, so a second Transaction on the same Db throws.
Transaction::Transaction(Db& db) : db_(db) { db_.prepare("BEGIN IMMEDIATE").run(); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    // ROLLBACK fails when SQLite has already rolled back by itself, and an exception leaving a
    // destructor would end the process, so errors are dropped.
    db_.prepare("ROLLBACK").run();
  } catch (...) {
  }
}

void Transaction::commit() {
  db_.prepare("COMMIT").run();
  // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace olve::server::sql
