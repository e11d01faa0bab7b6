/*
 * Opens the chat database and brings its schema up to date. The MIGRATIONS array is both the
 * schema and the version count: open() compares its length with the number stored in the
 * database's user_version and runs the entries in between, each in its own transaction. The
 * connection settings come before the migrations, because SQLite does not let them change inside a
 * transaction. The caller owns the resulting connection, and nothing here keeps state between
 * calls.
 */
#include "store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/text.hpp"

namespace olve::server::store {
namespace {

// Each entry moves the schema from version i to i + 1. Entries are never
// edited once released; changes go into a new entry.
constexpr const char* MIGRATIONS[] = {
    // 1: the chat data.
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT,
  alias TEXT,
  status TEXT NOT NULL DEFAULT 'offline' CHECK (status IN ('offline','online','away','dnd')),
  status_text TEXT,
  last_seen TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT,
  deleted_at TEXT
);
CREATE UNIQUE INDEX users_email ON users (email COLLATE NOCASE) WHERE email IS NOT NULL;
CREATE UNIQUE INDEX users_alias ON users (alias COLLATE NOCASE) WHERE alias IS NOT NULL;

CREATE TABLE workspaces (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT
);

CREATE TABLE workspace_members (
  workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'member',
  joined_at TEXT NOT NULL,
  PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX workspace_members_user ON workspace_members (user_id);

CREATE TABLE channels (
  id INTEGER PRIMARY KEY,
  workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL CHECK (kind IN ('channel','dm','group_dm')),
  is_private INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT,
  archived_at TEXT
);
CREATE INDEX channels_workspace ON channels (workspace_id);

CREATE TABLE channel_members (
  channel_id INTEGER NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'member' CHECK (role IN ('owner','admin','member')),
  joined_at TEXT NOT NULL,
  PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX channel_members_user ON channel_members (user_id);

CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  user_id INTEGER REFERENCES users (id) ON DELETE SET NULL,
  content TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'message',
  thread_id INTEGER REFERENCES messages (id) ON DELETE CASCADE,
  pinned INTEGER NOT NULL DEFAULT 0,
  pinned_at TEXT,
  pinned_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  edited_at TEXT,
  deleted_at TEXT
);
CREATE INDEX messages_channel ON messages (channel_id, id);
CREATE INDEX messages_thread ON messages (thread_id, id);

CREATE TABLE reactions (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  emoji TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (message_id, user_id, emoji)
);

CREATE TABLE read_cursors (
  channel_id INTEGER NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  last_read_msg INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (channel_id, user_id)
);

CREATE TABLE mentions (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  channel_id INTEGER NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  sender_id INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  read_at TEXT,
  UNIQUE (user_id, message_id)
);
CREATE INDEX mentions_user ON mentions (user_id, id);

CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  workspace_id INTEGER REFERENCES workspaces (id) ON DELETE CASCADE,
  message_id INTEGER REFERENCES messages (id) ON DELETE CASCADE,
  uploaded_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  data BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX attachments_message ON attachments (message_id);

CREATE TABLE canvases (
  id INTEGER PRIMARY KEY,
  workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  created_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE documents (
  id INTEGER PRIMARY KEY,
  workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  created_by INTEGER REFERENCES users (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT
);

CREATE TABLE user_groups (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT
);
CREATE UNIQUE INDEX user_groups_name ON user_groups (name COLLATE NOCASE);

CREATE TABLE group_workspaces (
  group_id INTEGER NOT NULL REFERENCES user_groups (id) ON DELETE CASCADE,
  workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  PRIMARY KEY (group_id, workspace_id)
);

CREATE TABLE group_members (
  group_id INTEGER NOT NULL REFERENCES user_groups (id) ON DELETE CASCADE,
  member_type TEXT NOT NULL CHECK (member_type IN ('user','group')),
  member_id INTEGER NOT NULL,
  added_at TEXT NOT NULL,
  PRIMARY KEY (group_id, member_type, member_id)
);
CREATE INDEX group_members_member ON group_members (member_type, member_id);

CREATE TABLE group_rights (
  group_id INTEGER NOT NULL REFERENCES user_groups (id) ON DELETE CASCADE,
  right_name TEXT NOT NULL,
  PRIMARY KEY (group_id, right_name)
);

CREATE TABLE group_right_workspaces (
  group_id INTEGER NOT NULL,
  right_name TEXT NOT NULL,
  workspace_id INTEGER NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
  PRIMARY KEY (group_id, right_name, workspace_id),
  FOREIGN KEY (group_id, right_name) REFERENCES group_rights (group_id, right_name) ON DELETE CASCADE
);
)sql",
    // 2: indexes for lookups by author and by workspace.
    R"sql(
CREATE INDEX messages_user ON messages (user_id);
CREATE INDEX canvases_workspace ON canvases (workspace_id);
CREATE INDEX documents_workspace ON documents (workspace_id);
)sql",
    // Facts about the store's history. "admin_held": the first user with the
    // admin right appeared, so the open set-up phase is over for good (it
    // must not re-open when the last administrator is deleted).
    R"sql(
CREATE TABLE store_facts (name TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO store_facts (name, value)
  SELECT 'admin_held', strftime('%Y-%m-%dT%H:%M:%S', 'now') WHERE EXISTS (SELECT 1 FROM group_rights WHERE right_name = 'admin');
)sql",
};

// Follows from the array, so adding an entry at the end raises the version by itself: three
// entries give 3. Inserting or removing one in the middle would shift the meaning of the numbers
// already stored in existing databases.
constexpr int VERSION = static_cast<int>(sizeof(MIGRATIONS) / sizeof(MIGRATIONS[0]));

// Gives the first column of the first row, or an empty string when the statement yields no row.
// Setting journal_mode answers with the mode then in force, so this serves for that as well as for
// plain queries.
std::string pragma_text(sql::Db& db, const char* statement) {
  auto st = db.prepare(statement);
  return st.step() ? st.text(0) : std::string();
}

}  // namespace

int schema_version() { return VERSION; }

// A variable that is set but empty counts as not set, and with neither one usable the path falls
// under /tmp. Nothing is created here; open() makes the folder.
std::string default_db_path() {
  namespace fs = std::filesystem;
  fs::path base;
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty())
    base = *xdg;
  else if (auto home = env_text("HOME"); home && !home->empty())
    base = fs::path(*home) / ".local" / "share";
  else
    base = "/tmp";
  return (base / "olve_assistance" / "olve_assistance.db").string();
}

// SQLite finds the companion files by name, so one left behind could be taken as belonging to the
// next database at this path. Call this while no connection has the file open.
void wipe(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(path + suffix, ec);
    // remove() leaves ec clear when the file does not exist, so only a real failure throws. The
    // remaining suffixes are then not tried.
    if (ec) throw std::runtime_error("cannot remove " + path + suffix + ": " + ec.message());
  }
}

// A throw at any step destroys the Db on the way out, so the caller gets either a fully configured
// and migrated connection or an exception.
std::unique_ptr<sql::Db> open(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path parent = fs::path(path).parent_path();
  // SQLite creates the file but not missing folders. A bare name such as chat.db has an empty
  // parent, which create_directories would report as an error.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message());
  }
  auto db = std::make_unique<sql::Db>(path);
  // This setting belongs to the connection, not to the file, so it is needed at every open. It
  // also holds during the migrations: dropping a table that others reference would first delete
  // its rows and set off their ON DELETE actions, and a migration cannot switch it off, since
  // SQLite ignores the change inside a transaction.
  db->prepare("PRAGMA foreign_keys = ON").run();
  // When SQLite cannot switch, it may raise no error and just answer with the old mode, so the
  // answer itself has to be compared. An in-memory database, for example, answers "memory" and is
  // refused here.
  if (pragma_text(*db, "PRAGMA journal_mode = WAL") != "wal")
    throw std::runtime_error("cannot switch " + path + " to WAL journal mode");
  // In WAL mode this syncs at checkpoints instead of at every commit. A power loss can undo the
  // latest commits but does not corrupt the file.
  db->prepare("PRAGMA synchronous = NORMAL").run();

  auto version_stmt = db->prepare("PRAGMA user_version");
  // A newly created file reports 0, so it goes through every migration.
  int current = version_stmt.step() ? static_cast<int>(version_stmt.i64(0)) : 0;
  // Without this check a file at version 4 opened with three migrations would skip the loop, and
  // the server would work on a schema it does not know.
  if (current > VERSION)
    throw std::runtime_error("database schema version " + std::to_string(current) +
                             " is newer than this server supports (" + std::to_string(VERSION) + ")");
  // Entry v takes the schema from v to v + 1. A file at version 1 runs MIGRATIONS[1] and
  // MIGRATIONS[2] and ends at 3; a file already at 3 runs nothing.
  for (int v = current; v < VERSION; ++v) {
    // user_version is part of the database and follows the transaction, so the schema change and
    // its number take effect together or not at all. If an entry fails, the earlier ones stay
    // committed and the next open resumes at the failed one. An entry must not contain its own
    // BEGIN, as SQLite does not nest them.
    sql::Transaction tx(*db);
    db->run_script(MIGRATIONS[v]);
    // PRAGMA takes no bound values; the number is ours, not input.
    db->run_script("PRAGMA user_version = " + std::to_string(v + 1));
    tx.commit();
  }
  if (pragma_text(*db, "PRAGMA foreign_keys") != "1") throw std::runtime_error("foreign keys could not be enabled");
  return db;
}

// Every field has a fixed width and the zone is always UTC, so comparing two of these texts as
// strings also orders them by time.
std::string now_text() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Cutting down to whole seconds first keeps the two parts consistent: 12.987 s becomes 12 and
  // 987, and the millisecond part cannot reach 1000.
  auto secs = time_point_cast<seconds>(now);
  auto ms = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // Fills the caller's own tm, whereas gmtime returns a shared buffer that another thread could
  // overwrite.
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 4 print as 2026-05.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace olve::server::store
