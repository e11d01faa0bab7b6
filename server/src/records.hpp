// The records the methods answer with (users, workspaces, channels,
// messages, ...), their JSON schemas, and the lookups shared by the method
// groups. A lookup of a missing row throws the "<kind> <id> not found" error.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.hpp"
#include "sqlite.hpp"

namespace olve::server::records {

namespace json = boost::json;

// ---- users ----
inline constexpr const char* USER_COLUMNS =
    "u.id, u.name, u.email, u.alias, u.status, u.status_text, u.last_seen, u.created_at, u.updated_at";
json::object user_row(const sql::Stmt& st, int first = 0);
std::optional<json::object> find_user(sql::Db& db, std::int64_t id);
json::object user(sql::Db& db, std::int64_t id);
void require_user(sql::Db& db, std::int64_t id);
std::string user_name(sql::Db& db, std::optional<std::int64_t> id);

// ---- workspaces ----
json::object workspace(sql::Db& db, std::int64_t id);
void require_workspace(sql::Db& db, std::int64_t id);
// Adds the user to the workspace unless already there.
void join_workspace(sql::Db& db, std::int64_t workspace_id, std::int64_t user_id, std::string_view role = "member");
// Users sharing at least one workspace with `user_id`, the user included.
std::vector<std::int64_t> workspace_peers(sql::Db& db, std::int64_t user_id);

// ---- channels ----
struct Channel {
  std::int64_t id = 0;
  std::int64_t workspace_id = 0;
  std::string name;
  std::string kind;
  bool is_private = false;
  std::optional<std::int64_t> created_by;
  std::optional<std::string> archived_at;
  bool is_dm() const { return kind == "dm" || kind == "group_dm"; }
};
Channel channel_row(sql::Db& db, std::int64_t id);
json::object channel(sql::Db& db, std::int64_t id);
std::vector<std::int64_t> channel_members(sql::Db& db, std::int64_t channel_id);
std::optional<std::string> member_role(sql::Db& db, std::int64_t channel_id, std::int64_t user_id);

// ---- messages ----
struct Message {
  std::int64_t id = 0;
  std::int64_t channel_id = 0;
  std::optional<std::int64_t> user_id;
  std::optional<std::int64_t> thread_id;
  std::string content;
  bool pinned = false;
};
// A message that exists and is not deleted.
Message message_row(sql::Db& db, std::int64_t id);
inline constexpr const char* MESSAGE_COLUMNS =
    "m.id, m.channel_id, m.user_id, m.content, m.kind, m.thread_id, m.pinned, m.pinned_at, m.pinned_by, "
    "m.created_at, m.edited_at, m.deleted_at, u.name";
inline constexpr const char* MESSAGE_FROM = " FROM messages m LEFT JOIN users u ON u.id = m.user_id ";
json::object message_from(sql::Db& db, const sql::Stmt& st);
json::object message(sql::Db& db, std::int64_t id);
json::array reactions(sql::Db& db, std::int64_t message_id);
// Runs `sql` (selecting MESSAGE_COLUMNS) with `binder` applied and collects the messages.
template <class Binder>
json::array messages(sql::Db& db, const std::string& sql, Binder binder) {
  auto st = db.prepare(sql);
  binder(st);
  json::array out;
  while (st.step()) out.emplace_back(message_from(db, st));
  return out;
}

// ---- attachments, canvases, documents, groups, mentions ----
json::object attachment_meta(sql::Db& db, std::int64_t id);
json::object canvas(sql::Db& db, std::int64_t id);
json::object document(sql::Db& db, std::int64_t id, bool include_content);
json::object group(sql::Db& db, std::int64_t id);
void require_group(sql::Db& db, std::int64_t id);
json::object mention(sql::Db& db, std::int64_t id);

// ---- schemas of the records ----
json::object user_schema();
json::object workspace_schema();
json::object channel_schema();
json::object member_schema();
json::object message_schema();
json::object reaction_schema();
json::object attachment_schema(bool with_data);
json::object canvas_schema();
json::object document_schema();
json::object group_schema();
json::object group_member_schema();
json::object grant_schema();
json::object mention_schema();
json::object deleted_schema();  // {"deleted": true, "id": N}
json::object array_of(json::object item, std::string_view description = {});

// Text checks shared by the method groups.
std::string trimmed(std::string_view s);
// Name-like text: trimmed, not empty, at most `max` characters, no control characters.
std::string clean_name(std::string_view param, std::string_view value, std::size_t max = 80);
void check_text(std::string_view param, std::string_view value, std::size_t max_bytes);

}  // namespace olve::server::records
