/*
 * Turns SQLite rows into the JSON objects that methods answer with, describes them in JSON
 * schemas, and checks incoming text. A record lookup binds an id, steps once and raises the
 * not-found error if no row came; fields are then read by column number, so a SELECT list and its
 * reads have to change together. Member counts, reply counts and nested lists are computed at read
 * time, so there is no stored counter to maintain here. Builders and schema functions are not
 * linked by code: a field added to one has to be added to the other by hand.
 */
#include "records.hpp"

#include "schema.hpp"
#include "store.hpp"

namespace olve::server::records {

namespace {

// A NULL column becomes an explicit JSON null, so the key stays in the object instead of
// disappearing.
json::value opt(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value opt(const std::optional<std::int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Canvas times are written without a zone (UTC is implied).
json::value zoneless(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  std::string s = *v;
  // Just a final Z is removed: "2024-01-02T03:04:05Z" becomes "2024-01-02T03:04:05". Text ending
  // in an offset such as +02:00 passes unchanged.
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return json::value(s);
}

// Counts UTF-8 characters by skipping continuation bytes, which have the bit form 10xxxxxx. For
// "é", bytes C3 A9, C3 & C0 gives C0 and counts, while A9 & C0 gives 80 and does not, so the
// result is 1. The encoding itself is not validated.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// ---- users ----

json::object user_row(const sql::Stmt& st, int f) {
  // The parameter f is the column where the user fields begin, so a query can select other columns
  // first. From there the order has to be that of USER_COLUMNS: with f = 2, the id is read from
  // column 2 and the name from column 3.
  return json::object{
      {"id", st.i64(f)},
      {"name", st.text(f + 1)},
      {"email", opt(st.opt_text(f + 2))},
      {"alias", opt(st.opt_text(f + 3))},
      {"status", st.text(f + 4)},
      {"status_text", opt(st.opt_text(f + 5))},
      {"last_seen", opt(st.opt_text(f + 6))},
      {"created_at", st.text(f + 7)},
      {"updated_at", opt(st.opt_text(f + 8))},
  };
}

// A user with deleted_at set counts as absent. This variant reports that as nullopt; user() turns
// the same case into the not-found error.
std::optional<json::object> find_user(sql::Db& db, std::int64_t id) {
  auto st = db.prepare(std::string("SELECT ") + USER_COLUMNS + " FROM users u WHERE u.id = ? AND u.deleted_at IS NULL");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return user_row(st);
}

json::object user(sql::Db& db, std::int64_t id) {
  auto u = find_user(db, id);
  if (!u) not_found("user", id);
  // Reached only with a value present, because not_found throws. The object is moved out to avoid
  // a copy.
  return std::move(*u);
}

// Checks existence without building the record; like find_user, it treats a deleted user as
// missing.
void require_user(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT 1 FROM users WHERE id = ? AND deleted_at IS NULL");
  st.bind(1, id);
  if (!st.step()) not_found("user", id);
}

// Deleted users are not filtered out here, so their names still resolve. A missing id or an
// unknown user gives an empty string, not an error.
std::string user_name(sql::Db& db, std::optional<std::int64_t> id) {
  if (!id) return {};
  auto st = db.prepare("SELECT name FROM users WHERE id = ?");
  st.bind(1, *id);
  return st.step() ? st.text(0) : std::string();
}

// ---- workspaces ----

json::object workspace(sql::Db& db, std::int64_t id) {
  // The member count is a subquery on workspace_members, so it reflects joins made just before the
  // call.
  auto st = db.prepare(
      "SELECT w.id, w.name, w.description, w.created_by, w.created_at, w.updated_at, "
      "(SELECT COUNT(*) FROM workspace_members wm WHERE wm.workspace_id = w.id) "
      "FROM workspaces w WHERE w.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("workspace", id);
  return json::object{
      {"id", st.i64(0)},          {"name", st.text(1)},
      {"description", st.text(2)}, {"created_by", opt(st.opt_i64(3))},
      {"created_at", st.text(4)}, {"updated_at", opt(st.opt_text(5))},
      {"member_count", st.i64(6)},
  };
}

void require_workspace(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT 1 FROM workspaces WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("workspace", id);
}

// Joining twice is harmless but does not change the role: someone already stored as "member" stays
// so even if called again with "owner". The conflict clause relies on a unique key over
// workspace_id and user_id.
void join_workspace(sql::Db& db, std::int64_t workspace_id, std::int64_t user_id, std::string_view role) {
  auto st = db.prepare(
      "INSERT INTO workspace_members (workspace_id, user_id, role, joined_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (workspace_id, user_id) DO NOTHING");
  st.bind_all(workspace_id, user_id, role, store::now_text());
  st.run();
}

// Joins the membership table to itself: a holds the user's own memberships, b the members of those
// workspaces. If user 5 shares workspace 1 with 8 and workspace 2 with 8 and 9, the result is 5,
// 8, 9. The UNION removes duplicates and adds the user even when they belong to no workspace; the
// deleted_at filter does not apply to that added id.
std::vector<std::int64_t> workspace_peers(sql::Db& db, std::int64_t user_id) {
  auto st = db.prepare(
      "SELECT DISTINCT b.user_id FROM workspace_members a JOIN workspace_members b ON b.workspace_id = a.workspace_id "
      "JOIN users u ON u.id = b.user_id AND u.deleted_at IS NULL WHERE a.user_id = ?1 "
      "UNION SELECT ?1 ORDER BY 1");
  st.bind(1, user_id);
  std::vector<std::int64_t> out;
  while (st.step()) out.push_back(st.i64(0));
  return out;
}

// ---- channels ----

Channel channel_row(sql::Db& db, std::int64_t id) {
  // Loads the plain struct for code that needs to decide something about a channel; channel()
  // builds the JSON answer. Archived channels are returned too, with archived_at set, so callers
  // have to test it themselves.
  auto st = db.prepare("SELECT id, workspace_id, name, kind, is_private, created_by, archived_at FROM channels WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("channel", id);
  Channel c;
  c.id = st.i64(0);
  c.workspace_id = st.i64(1);
  c.name = st.text(2);
  c.kind = st.text(3);
  c.is_private = st.i64(4) != 0;
  c.created_by = st.opt_i64(5);
  c.archived_at = st.opt_text(6);
  return c;
}

// Builds the JSON record, with is_archived derived from whether archived_at is NULL, so the two
// fields cannot disagree.
json::object channel(sql::Db& db, std::int64_t id) {
  auto st = db.prepare(
      "SELECT c.id, c.workspace_id, c.name, c.description, c.kind, c.is_private, c.created_by, c.created_at, "
      "c.updated_at, c.archived_at, (SELECT COUNT(*) FROM channel_members cm WHERE cm.channel_id = c.id) "
      "FROM channels c WHERE c.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("channel", id);
  json::object c{
      {"id", st.i64(0)},
      {"workspace_id", st.i64(1)},
      {"name", st.text(2)},
      {"description", st.text(3)},
      {"kind", st.text(4)},
      {"is_private", st.i64(5) != 0},
      {"created_by", opt(st.opt_i64(6))},
      {"created_at", st.text(7)},
      {"updated_at", opt(st.opt_text(8))},
      {"archived_at", opt(st.opt_text(9))},
      {"is_archived", !st.is_null(9)},
      {"member_count", st.i64(10)},
  };
  // Kinds other than "channel" also list their members. A "dm" between users 3 and 7 gets both ids
  // and a member_count of 2, while a "channel" has the count but no members key.
  if (c["kind"] != "channel") {
    json::array members;
    for (auto m : channel_members(db, id)) members.emplace_back(m);
    c["members"] = std::move(members);
  }
  return c;
}

// Members come in order of joining; user_id breaks ties so that the order is stable for people
// added at the same time. An unknown channel gives an empty list, not an error.
std::vector<std::int64_t> channel_members(sql::Db& db, std::int64_t channel_id) {
  auto st = db.prepare("SELECT user_id FROM channel_members WHERE channel_id = ? ORDER BY joined_at, user_id");
  st.bind(1, channel_id);
  std::vector<std::int64_t> out;
  while (st.step()) out.push_back(st.i64(0));
  return out;
}

// Returning nullopt means the user is not in the channel, so the call also serves as a membership
// test.
std::optional<std::string> member_role(sql::Db& db, std::int64_t channel_id, std::int64_t user_id) {
  auto st = db.prepare("SELECT role FROM channel_members WHERE channel_id = ? AND user_id = ?");
  st.bind_all(channel_id, user_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// ---- messages ----

Message message_row(sql::Db& db, std::int64_t id) {
  // A deleted message counts as not found here, whereas message() still returns it.
  auto st = db.prepare(
      "SELECT id, channel_id, user_id, thread_id, content, pinned FROM messages WHERE id = ? AND deleted_at IS NULL");
  st.bind(1, id);
  if (!st.step()) not_found("message", id);
  Message m;
  m.id = st.i64(0);
  m.channel_id = st.i64(1);
  m.user_id = st.opt_i64(2);
  m.thread_id = st.opt_i64(3);
  m.content = st.text(4);
  m.pinned = st.i64(5) != 0;
  return m;
}

// One element per stored reaction, in the order of the row ids and not grouped: three users with
// the same emoji give three elements.
json::array reactions(sql::Db& db, std::int64_t message_id) {
  auto st = db.prepare("SELECT emoji, user_id FROM reactions WHERE message_id = ? ORDER BY id");
  st.bind(1, message_id);
  json::array out;
  while (st.step()) out.emplace_back(json::object{{"emoji", st.text(0)}, {"user_id", st.i64(1)}});
  return out;
}

// The statement must already stand on a row that selects MESSAGE_COLUMNS in that order. It is only
// read here, never stepped, so the messages template can call this inside its loop. Reactions,
// attachments and reply figures each cost a further query per message.
json::object message_from(sql::Db& db, const sql::Stmt& st) {
  std::int64_t id = st.i64(0);
  json::object m{
      {"id", id},
      {"channel_id", st.i64(1)},
      {"user_id", opt(st.opt_i64(2))},
      {"content", st.text(3)},
      {"kind", st.text(4)},
      {"thread_id", opt(st.opt_i64(5))},
      {"pinned", st.i64(6) != 0},
      {"pinned_at", opt(st.opt_text(7))},
      {"pinned_by", opt(st.opt_i64(8))},
      {"created_at", st.text(9)},
      {"edited_at", opt(st.opt_text(10))},
      {"deleted_at", opt(st.opt_text(11))},
      {"user_name", opt(st.opt_text(12))},
  };
  m["reactions"] = reactions(db, id);
  json::array atts;
  {
    auto a = db.prepare("SELECT id, filename, size_bytes, mime_type FROM attachments WHERE message_id = ? ORDER BY id");
    a.bind(1, id);
    while (a.step())
      atts.emplace_back(json::object{
          {"id", a.i64(0)}, {"filename", a.text(1)}, {"size_bytes", a.i64(2)}, {"mime_type", a.text(3)}});
  }
  m["attachments"] = std::move(atts);
  {
    // Deleted replies are left out of both figures: three replies with one deleted give a
    // reply_count of 2, and last_reply_at is the latest time among those two.
    auto r = db.prepare(
        "SELECT COUNT(*), MAX(created_at) FROM messages WHERE thread_id = ? AND deleted_at IS NULL");
    r.bind(1, id);
    // An aggregate without GROUP BY yields one row even if nothing matches, so the result of step
    // needs no test for a missing row. With no replies the count is 0 and MAX is NULL, which
    // becomes a null last_reply_at.
    r.step();
    m["reply_count"] = r.i64(0);
    m["last_reply_at"] = opt(r.opt_text(1));
  }
  return m;
}

json::object message(sql::Db& db, std::int64_t id) {
  // MESSAGE_FROM starts and ends with a space, which keeps the joined SQL pieces apart. There is
  // no deleted_at condition, so a deleted message comes back with its deleted_at filled in.
  auto st = db.prepare(std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGE_FROM + "WHERE m.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("message", id);
  return message_from(db, st);
}

// ---- others ----

json::object attachment_meta(sql::Db& db, std::int64_t id) {
  // Selects metadata without the attachment's bytes; the optional data field in attachment_schema
  // is not set here.
  auto st = db.prepare(
      "SELECT id, filename, mime_type, size_bytes, sha256, workspace_id, message_id, uploaded_by, created_at "
      "FROM attachments WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("attachment", id);
  return json::object{
      {"id", st.i64(0)},
      {"filename", st.text(1)},
      {"mime_type", st.text(2)},
      {"size_bytes", st.i64(3)},
      {"sha256", st.text(4)},
      {"workspace_id", opt(st.opt_i64(5))},
      {"message_id", opt(st.opt_i64(6))},
      {"uploaded_by", opt(st.opt_i64(7))},
      {"created_at", st.text(8)},
  };
}

json::object canvas(sql::Db& db, std::int64_t id) {
  // The LEFT JOIN keeps a canvas that has no creator or whose creator row is gone; creator_name is
  // then null.
  auto st = db.prepare(
      "SELECT c.id, c.workspace_id, c.title, c.content, c.created_by, c.created_at, c.updated_at, u.name "
      "FROM canvases c LEFT JOIN users u ON u.id = c.created_by WHERE c.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("canvas", id);
  return json::object{
      {"id", st.i64(0)},
      {"workspace_id", st.i64(1)},
      {"title", st.text(2)},
      {"content", st.text(3)},
      {"created_by", opt(st.opt_i64(4))},
      {"created_at", zoneless(st.opt_text(5))},
      {"updated_at", zoneless(st.opt_text(6))},
      {"creator_name", opt(st.opt_text(7))},
  };
}

json::object document(sql::Db& db, std::int64_t id, bool include_content) {
  auto st = db.prepare(
      "SELECT d.id, d.workspace_id, d.title, d.content, d.created_by, d.created_at, d.updated_at, u.name "
      "FROM documents d LEFT JOIN users u ON u.id = d.created_by WHERE d.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("document", id);
  json::object d{
      {"id", st.i64(0)},
      {"workspace_id", st.i64(1)},
      {"title", st.text(2)},
      {"created_by", opt(st.opt_i64(4))},
      {"created_by_name", opt(st.opt_text(7))},
      {"created_at", st.text(5)},
      {"updated_at", opt(st.opt_text(6))},
  };
  // The key is left out altogether when content was not asked for, which lets a caller tell that
  // apart from an empty document.
  if (include_content) d["content"] = st.text(3);
  return d;
}

void require_group(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT 1 FROM user_groups WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("group", id);
}

json::object group(sql::Db& db, std::int64_t id) {
  // The count covers the group's own rows in group_members and does not expand further levels.
  auto st = db.prepare(
      "SELECT g.id, g.name, g.description, g.created_at, g.updated_at, "
      "(SELECT COUNT(*) FROM group_members gm WHERE gm.group_id = g.id) FROM user_groups g WHERE g.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("group", id);
  json::object g{
      {"id", st.i64(0)},          {"name", st.text(1)},           {"description", st.text(2)},
      {"created_at", st.text(3)}, {"updated_at", opt(st.opt_text(4))}, {"member_count", st.i64(5)},
  };
  // A group without rows in group_workspaces gets an empty array, which group_schema describes as
  // global.
  json::array ws;
  auto w = db.prepare("SELECT workspace_id FROM group_workspaces WHERE group_id = ? ORDER BY workspace_id");
  w.bind(1, id);
  while (w.step()) ws.emplace_back(w.i64(0));
  g["workspace_ids"] = std::move(ws);
  return g;
}

json::object mention(sql::Db& db, std::int64_t id) {
  // The message and channel are inner joins, so a mention whose message or channel row is gone is
  // reported as not found. The sender is a LEFT JOIN and may be missing. A message merely marked
  // deleted still supplies its content.
  auto st = db.prepare(
      "SELECT mn.id, mn.user_id, mn.message_id, mn.channel_id, mn.sender_id, mn.created_at, mn.read_at, u.name, "
      "m.content, c.name, c.workspace_id FROM mentions mn JOIN messages m ON m.id = mn.message_id "
      "JOIN channels c ON c.id = mn.channel_id LEFT JOIN users u ON u.id = mn.sender_id WHERE mn.id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("mention", id);
  json::value sender = opt(st.opt_i64(4));
  // is_read follows from read_at being set. The nested data object repeats the sender, channel,
  // content and message id from the top level, so a change to one of these has to be made in both
  // places.
  return json::object{
      {"id", st.i64(0)},
      {"user_id", st.i64(1)},
      {"message_id", st.i64(2)},
      {"channel_id", st.i64(3)},
      {"channel_name", st.text(9)},
      {"workspace_id", st.i64(10)},
      {"sender_id", sender},
      {"sender_name", opt(st.opt_text(7))},
      {"content", st.text(8)},
      {"created_at", st.text(5)},
      {"read_at", opt(st.opt_text(6))},
      {"is_read", !st.is_null(6)},
      {"data", json::object{{"sender_id", sender},
                            {"channel_id", st.i64(3)},
                            {"content", st.text(8)},
                            {"message_id", st.i64(2)}}},
  };
}

// ---- schemas ----

namespace s = schema;

namespace {
// The schema counterpart of opt: fields written with opt need this or id_or_null, since a plain
// string or id schema does not admit null.
json::object text_or_null(std::string_view d = {}) { return s::nullable(s::string(d)); }
json::object id_or_null(std::string_view d = {}) { return s::nullable(s::id(d)); }
}  // namespace

json::object array_of(json::object item, std::string_view description) { return s::array(std::move(item), description); }

// Describes what user_row builds. The status column is copied there without a check, so a new
// status value has to be added to this enumeration too.
json::object user_schema() {
  return s::object({
      {"id", s::id()},
      {"name", s::string()},
      {"email", text_or_null()},
      {"alias", text_or_null()},
      {"status", s::enumeration({"offline", "online", "away", "dnd"})},
      {"status_text", text_or_null()},
      {"last_seen", text_or_null("time of the last disconnection")},
      {"created_at", s::string()},
      {"updated_at", text_or_null()},
  }, "a user");
}

json::object workspace_schema() {
  return s::object({
      {"id", s::id()},
      {"name", s::string()},
      {"description", s::string()},
      {"created_by", id_or_null()},
      {"created_at", s::string()},
      {"updated_at", text_or_null()},
      {"member_count", s::integer()},
  }, "a workspace");
}

// The false on members marks it as optional, since channel() omits it for the kind "channel".
json::object channel_schema() {
  return s::object({
      {"id", s::id()},
      {"workspace_id", s::id()},
      {"name", s::string()},
      {"description", s::string()},
      {"kind", s::enumeration({"channel", "dm", "group_dm"})},
      {"is_private", s::boolean()},
      {"created_by", id_or_null()},
      {"created_at", s::string()},
      {"updated_at", text_or_null()},
      {"archived_at", text_or_null()},
      {"is_archived", s::boolean()},
      {"member_count", s::integer()},
      {"members", s::array(s::id(), "member user ids (direct-message kinds only)"), false},
  }, "a channel");
}

json::object member_schema() {
  return s::object({
      {"channel_id", s::id()},
      {"user_id", s::id()},
      {"role", s::enumeration({"owner", "admin", "member"})},
      {"joined_at", s::string()},
      {"name", s::string()},
  }, "a channel member");
}

json::object reaction_schema() {
  return s::object({{"emoji", s::string()}, {"user_id", s::id()}}, "one user's reaction");
}

// Covers the output of message_from. That function never sets channel_name, hence the false that
// makes it optional.
json::object message_schema() {
  // The reaction items reuse reaction_schema, so the shape produced by reactions() is described
  // once.
  return s::object({
      {"id", s::id()},
      {"channel_id", s::id()},
      {"user_id", id_or_null("author")},
      {"user_name", text_or_null("author's name")},
      {"content", s::string("Markdown text")},
      {"kind", s::string("\"message\", or a marker kind such as \"huddle_start\"")},
      {"thread_id", id_or_null("parent message of a thread reply")},
      {"pinned", s::boolean()},
      {"pinned_at", text_or_null()},
      {"pinned_by", id_or_null()},
      {"created_at", s::string()},
      {"edited_at", text_or_null()},
      {"deleted_at", text_or_null()},
      {"reactions", s::array(reaction_schema())},
      {"attachments", s::array(s::object({{"id", s::id()},
                                           {"filename", s::string()},
                                           {"size_bytes", s::integer()},
                                           {"mime_type", s::string()}}))},
      {"reply_count", s::integer()},
      {"last_reply_at", text_or_null()},
      {"channel_name", s::string("search results only"), false},
  }, "a message");
}

// The data property is declared only for with_data, and even then as optional, because its
// presence depends on the request.
json::object attachment_schema(bool with_data) {
  std::vector<s::Property> props{
      {"id", s::id()},
      {"filename", s::string()},
      {"mime_type", s::string()},
      {"size_bytes", s::integer()},
      {"sha256", s::string("hex digest of the bytes")},
      {"workspace_id", id_or_null()},
      {"message_id", id_or_null("message it is attached to; null while pending")},
      {"uploaded_by", id_or_null()},
      {"created_at", s::string()},
  };
  if (with_data) props.push_back({"data", s::string("Base64 bytes, when include_data is true"), false});
  return s::object(std::move(props), "an attachment");
}

json::object canvas_schema() {
  return s::object({
      {"id", s::id()},
      {"workspace_id", s::id()},
      {"title", s::string()},
      {"content", s::string()},
      {"created_by", id_or_null()},
      {"creator_name", text_or_null()},
      {"created_at", s::string("UTC, without zone")},
      {"updated_at", s::string("UTC, without zone")},
  }, "a canvas");
}

// Content is optional to match document(), which drops the key unless include_content is set.
json::object document_schema() {
  return s::object({
      {"id", s::id()},
      {"workspace_id", s::id()},
      {"title", s::string()},
      {"content", s::string("Markdown; only when include_content is true"), false},
      {"created_by", id_or_null()},
      {"created_by_name", text_or_null()},
      {"created_at", s::string()},
      {"updated_at", text_or_null()},
  }, "a document");
}

json::object group_schema() {
  return s::object({
      {"id", s::id()},
      {"name", s::string()},
      {"description", s::string()},
      {"workspace_ids", s::array(s::id(), "workspaces the group belongs to; empty means global")},
      {"member_count", s::integer()},
      {"created_at", s::string()},
      {"updated_at", text_or_null()},
  }, "a group");
}

json::object group_member_schema() {
  return s::object({
      {"group_id", s::id()},
      {"member_id", s::id()},
      {"member_type", s::enumeration({"user", "group"})},
      {"name", text_or_null()},
      {"added_at", s::string()},
  }, "a group member");
}

json::object grant_schema() {
  return s::object({
      {"right", s::enumeration({"admin", "workspace_manage", "channel_manage", "workspace_admin", "group_manage"})},
      {"workspace_ids", s::array(s::id(), "scope of channel_manage and workspace_admin; empty means all")},
  }, "a right granted to a group");
}

// The facts object describes the nested data of mention(); its sender_id is nullable for the same
// reason as the one at the top level.
json::object mention_schema() {
  json::object facts = s::object({{"sender_id", id_or_null()},
                                  {"channel_id", s::id()},
                                  {"content", s::string()},
                                  {"message_id", s::id()}});
  return s::object({
      {"id", s::id()},
      {"user_id", s::id("mentioned user")},
      {"message_id", s::id()},
      {"channel_id", s::id()},
      {"channel_name", s::string()},
      {"workspace_id", s::id()},
      {"sender_id", id_or_null()},
      {"sender_name", text_or_null()},
      {"content", s::string()},
      {"created_at", s::string()},
      {"read_at", text_or_null()},
      {"is_read", s::boolean()},
      {"data", std::move(facts)},
  }, "a mention");
}

json::object deleted_schema() {
  return s::object({{"deleted", s::boolean()}, {"id", s::id()}}, "confirmation of a deletion");
}

// ---- text checks ----

std::string trimmed(std::string_view s) {
  // Strips just these four ASCII characters from both ends; other Unicode spaces stay. Text made
  // only of them becomes empty, and the inside of the text is untouched.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Trimming comes first, so the later checks see the text that will be returned and stored: "  Team
// " is measured as 4 characters, and blanks alone are rejected as empty. Callers have to use the
// returned string, not their input.
std::string clean_name(std::string_view param, std::string_view value, std::size_t max) {
  std::string t = trimmed(value);
  if (t.empty()) invalid(std::string(param) + " must not be empty");
  // Length is counted in characters, not bytes: with a maximum of 80, a name of 80 "é" passes
  // although it takes 160 bytes.
  if (code_points(t) > max) invalid(std::string(param) + " must be at most " + std::to_string(max) + " characters long");
  // The unsigned type matters: where char is signed, a UTF-8 byte such as C3 would be negative and
  // wrongly fall below 0x20. A tab inside a name is rejected, while one at either end has already
  // been trimmed.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7F) invalid(std::string(param) + " must not contain control characters");
  return t;
}

// Measures bytes, unlike clean_name, and allows the limit itself: with 4000, a text of 2000 "é"
// just fits and one more is refused. Nothing is trimmed here, so callers trim beforehand if outer
// blanks should not count.
void check_text(std::string_view param, std::string_view value, std::size_t max_bytes) {
  if (value.size() > max_bytes)
    invalid(std::string(param) + " is " + std::to_string(value.size()) + " bytes long; the limit is " +
            std::to_string(max_bytes));
}

}  // namespace olve::server::records
