// The chat store: the SQLite database file, its settings and its schema.
// Opening applies the pragmas (WAL journal, foreign keys) and brings the
// schema up to the newest version, one migration at a time.
#pragma once

#include <memory>
#include <string>

#include "sqlite.hpp"

namespace olve::server::store {

// Schema version this build writes (PRAGMA user_version).
int schema_version();

// $XDG_DATA_HOME/olve_assistance/olve_assistance.db, else
// $HOME/.local/share/olve_assistance/olve_assistance.db.
std::string default_db_path();

// Removes the database file and its WAL and shared-memory companions.
void wipe(const std::string& path);

// Opens (creating the file and its folder when needed) and migrates.
// Throws sql::Error or std::runtime_error with a readable text.
std::unique_ptr<sql::Db> open(const std::string& path);

// Current UTC time as "2026-05-02T10:00:00.123Z".
std::string now_text();

}  // namespace olve::server::store
