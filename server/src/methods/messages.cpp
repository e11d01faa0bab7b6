// Messages, threads, reactions, pins and search: message.*, thread.*.
#include <algorithm>
#include <set>

#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// This byte limit is shared by message_send and message_update, so an edit cannot grow a message
// past what a send accepts. Text made of two-byte UTF-8 characters reaches it at 20000 characters.
constexpr std::size_t MAX_CONTENT_BYTES = 40000;

// Folds A to Z and nothing else. Bytes of multi-byte UTF-8 characters pass through unchanged, so a
// name with accented letters matches only when those letters are typed in the same case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Serves both ends of a mention: find_mentions uses it to reject an '@' in the middle of a word,
// mention_at to see whether a name goes on after the match.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Does `text` continue at `pos` with `word` (ASCII case ignored), followed by
// the end or a character that cannot continue a name?
bool mention_at(std::string_view text, std::size_t pos, std::string_view word) {
  // The length test must come before the loop, which indexes text without further checks; pos
  // equals text.size() when '@' is the last character. An empty word would otherwise match after
  // any '@'.
  if (word.empty() || pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[pos + i]) != lower(word[i])) return false;
  // end is the index just past the match. When it equals text.size() there is no next character to
  // look at, so this case has to return before text[end] is read.
  std::size_t end = pos + word.size();
  if (end == text.size()) return true;
  char next = text[end];
  // Both characters can carry a longer name: "@bob-smith" must not notify bob, and in "@bob@host"
  // the text names an e-mail address rather than the alias bob.
  if (word_char(next) || next == '-' || next == '@') return false;
  // "@bob." ends the name; "@bob.smith" would be another alias.
  if (next == '.' && end + 1 < text.size() && word_char(text[end + 1])) return false;
  // What is left ends the name, such as a space, a comma or a closing bracket: "@bob, look" names
  // bob.
  return true;
}

// Users named by "@name" in `content`: by alias, display name (which may hold
// spaces) or e-mail, among the users who can see the channel.
std::vector<std::int64_t> find_mentions(sql::Db& db, const r::Channel& ch, std::string_view content,
                                        std::optional<std::int64_t> author) {
  // Collects the position just after each '@' that starts a mention. An '@' behind a word
  // character is skipped, so "write to ann@host" yields nothing, and "@ann@host" yields only the
  // first one.
  std::vector<std::size_t> ats;
  for (std::size_t i = 0; i < content.size(); ++i)
    if (content[i] == '@' && (i == 0 || !word_char(content[i - 1]))) ats.push_back(i + 1);
  // Text without a usable '@' stops here and costs no query; with one, the statement below walks
  // through all candidate users.
  if (ats.empty()) return {};
  // An open channel can be seen by the members of its workspace even without a channel_members
  // row. For a private channel or any other kind, only channel members are candidates.
  bool open = ch.kind == "channel" && !ch.is_private;
  auto st = db.prepare(
      "SELECT u.id, u.name, u.alias, u.email FROM users u WHERE u.deleted_at IS NULL AND ("
      " EXISTS (SELECT 1 FROM channel_members cm WHERE cm.channel_id = ?1 AND cm.user_id = u.id)"
      " OR (?2 AND EXISTS (SELECT 1 FROM workspace_members wm WHERE wm.workspace_id = ?3 AND wm.user_id = u.id))) "
      "ORDER BY u.id");
  // The values go to ?1, ?2 and ?3 in this order. With open false, ?2 switches off the workspace
  // half of the condition.
  st.bind_all(ch.id, open, ch.workspace_id);
  std::vector<std::int64_t> found;
  while (st.step()) {
    std::int64_t id = st.i64(0);
    // Authors are not notified of their own name. Without an author nobody is left out.
    if (author && *author == id) continue;
    std::string name = st.text(1);
    auto alias = st.opt_text(2);
    auto email = st.opt_text(3);
    // One match per user is enough, and the break keeps a user named twice, as in "@bob and @Bob",
    // from being returned twice. Different users can match the same '@': "@Ann Lee" finds both a
    // user called "Ann Lee" and one called "Ann", since a space ends a name.
    for (auto pos : ats) {
      if (mention_at(content, pos, name) || (alias && mention_at(content, pos, *alias)) ||
          (email && mention_at(content, pos, *email))) {
        found.push_back(id);
        break;
      }
    }
  }
  return found;
}

// Runs after the message row is stored, for new and for edited text alike. It only adds: a name
// that an edit takes out of the text keeps its mention row, and a name that was there before is
// not announced again.
void record_mentions(Context& ctx, const r::Channel& ch, std::int64_t message_id, std::string_view content,
                     std::optional<std::int64_t> author) {
  for (auto user : find_mentions(ctx.db, ch, content, author)) {
    auto st = ctx.db.prepare(
        "INSERT INTO mentions (user_id, message_id, channel_id, sender_id, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (user_id, message_id) DO NOTHING");
    st.bind_all(user, message_id, ch.id, author, store::now_text()).run();
    // No changed row means this user already has a mention for this message. The skip must come
    // before last_insert_id, which would then still give the id of some earlier insert.
    if (ctx.db.changes() == 0) continue;
    std::int64_t mention_id = ctx.db.last_insert_id();
    // Goes to the mentioned user alone; the other channel members learn of the message through
    // message.created or message.updated.
    ctx.publish({user}, json::object{{"type", "mention.created"}, {"mention", r::mention(ctx.db, mention_id)}});
  }
}

// Decides who may edit or delete. A message with no user_id has no author who could match, so it
// is left to trusted callers and admins.
bool author_or_admin(Context& ctx, const r::Message& m) {
  if (ctx.caller.trusted()) return true;
  // Both ids must be present before they are compared: reading an empty optional is undefined, and
  // a missing caller must not count as equal to a missing author.
  if (ctx.caller.user_id && m.user_id && *ctx.caller.user_id == *m.user_id) return true;
  return access::is_admin(ctx);
}

bool has_attachments(sql::Db& db, std::int64_t message_id) {
  auto st = db.prepare("SELECT 1 FROM attachments WHERE message_id = ?");
  st.bind(1, message_id);
  // The first row settles the question, so the attachments are not counted.
  return st.step();
}

// The checks come first and the writes last, so a refused call stores no message and links no
// attachment. After the insert the order matters as well: attachments are linked, the message is
// read back, then the events go out.
json::object message_send(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  // The author can differ from the caller when user_id is given. The write check, the stored row
  // and the mentions all use this id, while the admin tests look at the caller in ctx.
  std::int64_t author = access::require_acting_user(ctx, p, "user_id");
  if (ch.archived_at) invalid("channel " + std::to_string(ch.id) + " is archived");
  access::require_write_channel(ctx, ch, author, "post");
  // System lines speak for the service, not for a user.
  std::string kind = p.opt_str("kind").value_or("message");
  if (kind == "system" && !access::is_admin(ctx))
    forbidden("user " + std::to_string(author) + " may not post system messages: it needs the 'admin' right");
  std::string content = p.str("content");
  r::check_text("content", content, MAX_CONTENT_BYTES);
  std::vector<std::int64_t> attachments = p.ids("attachment_ids");
  // Text may be missing when at least one attachment is given, which is why content is optional in
  // the method's schema and defaults to empty text. Content of blanks alone counts as empty.
  if (r::trimmed(content).empty() && attachments.empty()) invalid("content must not be empty");

  std::optional<std::int64_t> thread_id;
  if (auto t = p.opt_id("thread_id")) {
    auto parent = r::message_row(ctx.db, *t);
    if (parent.channel_id != ch.id)
      invalid("message " + std::to_string(*t) + " is not in channel " + std::to_string(ch.id));
    // Threads are one level deep, so a reply to a reply joins the thread of the root. If message 9
    // is a reply in thread 7, sending with thread_id 9 stores 7. thread_list and thread_replies
    // rely on this.
    thread_id = parent.thread_id ? *parent.thread_id : parent.id;
  }
  // Goes through the whole list before the message is inserted, so a bad third attachment cannot
  // leave a message with only the first two linked.
  for (auto a : attachments) {
    auto st = ctx.db.prepare("SELECT message_id, uploaded_by FROM attachments WHERE id = ?");
    st.bind(1, a);
    if (!st.step()) not_found("attachment", a);
    // Column 0 is message_id, which stays null until a message takes the attachment. An attachment
    // belongs to one message at most, and message_delete removes it along with that message.
    if (!st.is_null(0))
      invalid("attachment " + std::to_string(a) + " is already attached to message " + std::to_string(st.i64(0)));
    auto uploader = st.opt_i64(1);
    if (uploader && *uploader != author && !access::is_admin(ctx))
      forbidden("attachment " + std::to_string(a) + " was uploaded by another user");
  }

  ctx.db.prepare("INSERT INTO messages (channel_id, user_id, content, kind, thread_id, created_at) VALUES (?, ?, ?, ?, ?, ?)")
      .bind_all(ch.id, author, content, kind, thread_id, store::now_text())
      .run();
  // Must be read before any other insert on this connection: record_mentions adds rows of its own
  // further down and would change the value.
  std::int64_t id = ctx.db.last_insert_id();
  for (auto a : attachments) ctx.db.prepare("UPDATE attachments SET message_id = ? WHERE id = ?").bind_all(id, a).run();
  // Read back only after the attachments point at the new id, so that the lookup finds them. The
  // same object serves the event and the reply to the caller.
  json::object msg = r::message(ctx.db, id);
  ctx.publish(r::channel_members(ctx.db, ch.id), json::object{{"type", "message.created"}, {"message", msg}});
  // Called after message.created is published, so the message is announced before any mention that
  // refers to it.
  record_mentions(ctx, ch, id, content, author);
  return msg;
}

// Replaces the text and stamps edited_at; id, kind, thread and attachments stay as they were.
json::object message_update(Context& ctx, const Params& p) {
  auto m = r::message_row(ctx.db, p.id("id"));
  if (!author_or_admin(ctx, m))
    forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not edit message " +
              std::to_string(m.id) + ": only its author or the admin right may");
  std::string content = p.str("content");
  r::check_text("content", content, MAX_CONTENT_BYTES);
  // An edit brings no attachment list, so the table is asked instead. A message that carries a
  // file may have its text emptied, one without may not.
  if (r::trimmed(content).empty() && !has_attachments(ctx.db, m.id)) invalid("content must not be empty");
  // The channel row is needed for record_mentions, which derives from its kind and privacy who can
  // be mentioned.
  auto ch = r::channel_row(ctx.db, m.channel_id);
  ctx.db.prepare("UPDATE messages SET content = ?, edited_at = ? WHERE id = ?")
      .bind_all(content, store::now_text(), m.id)
      .run();
  json::object msg = r::message(ctx.db, m.id);
  ctx.publish(r::channel_members(ctx.db, ch.id), json::object{{"type", "message.updated"}, {"message", msg}});
  // Passes the message's author, not the editor. When an admin edits Bob's message, Bob is still
  // the sender of new mentions and is not notified of his own name.
  record_mentions(ctx, ch, m.id, content, m.user_id);
  return msg;
}

// Authors and admins may delete. m is read before the update, so its thread_id and channel_id are
// still at hand for the events below.
json::object message_delete(Context& ctx, const Params& p) {
  auto m = r::message_row(ctx.db, p.id("id"));
  if (!author_or_admin(ctx, m))
    forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not delete message " +
              std::to_string(m.id) + ": only its author or the admin right may");
  // The row itself stays, with its text blanked, so that replies keep a valid thread_id. Other
  // queries hide it by testing deleted_at, and clearing pinned takes it off the pinned list.
  ctx.db.prepare("UPDATE messages SET deleted_at = ?, content = '', pinned = 0, pinned_at = NULL WHERE id = ?")
      .bind_all(store::now_text(), m.id)
      .run();
  // Unlike the message, its dependent rows are really removed. Without the delete from mentions,
  // mention_list would go on returning entries for a message that has no text any more.
  ctx.db.prepare("DELETE FROM reactions WHERE message_id = ?").bind_all(m.id).run();
  ctx.db.prepare("DELETE FROM mentions WHERE message_id = ?").bind_all(m.id).run();
  ctx.db.prepare("DELETE FROM attachments WHERE message_id = ?").bind_all(m.id).run();
  auto members = r::channel_members(ctx.db, m.channel_id);
  ctx.publish(members, json::object{{"type", "message.deleted"}, {"message_id", m.id}, {"channel_id", m.channel_id}});
  // The deleted message was a reply, so its root is sent out again and clients can refresh what
  // they show for the thread.
  if (m.thread_id)
    ctx.publish(members, json::object{{"type", "message.updated"}, {"message", r::message(ctx.db, *m.thread_id)}});
  return json::object{{"deleted", true}, {"id", m.id}, {"channel_id", m.channel_id}};
}

// The message row has to be loaded first, because only it tells which channel to check. The
// content is returned after that check has passed.
json::object message_get(Context& ctx, const Params& p) {
  auto m = r::message_row(ctx.db, p.id("id"));
  access::require_read_channel(ctx, r::channel_row(ctx.db, m.channel_id));
  return r::message(ctx.db, m.id);
}

// Both paths return oldest first, but they cut at different ends. With ids 1 to 10 and limit 3, no
// cursor gives 8, 9, 10; before_id 8 gives 5, 6, 7; since_id 2 gives 3, 4, 5.
json::array message_list(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  access::require_read_channel(ctx, ch);
  // Dereferenced without a test: this relies on the default of 50 and the range 1 to 1000 declared
  // for limit in register_message_methods.
  std::int64_t limit = p.raw("limit")->as_int64();
  std::string base = std::string("SELECT ") + r::MESSAGE_COLUMNS + r::MESSAGE_FROM +
                     "WHERE m.channel_id = ?1 AND m.deleted_at IS NULL AND (?2 OR m.thread_id IS NULL) ";
  // Bound to ?2. False leaves only messages without a thread_id, the main feed; true lifts that
  // condition.
  bool replies = p.flag("include_replies");
  // Ascending order makes LIMIT keep the messages closest to the cursor, so a client that catches
  // up page by page skips none. When since_id is given, before_id is not looked at.
  if (auto since = p.opt_id("since_id"))
    return r::messages(ctx.db, base + "AND m.id > ?3 ORDER BY m.id ASC LIMIT ?4",
                       [&](sql::Stmt& st) { st.bind_all(ch.id, replies, *since, limit); });
  // Descending order makes LIMIT keep the newest messages. A null ?3 lifts the upper bound, so one
  // query serves both the first page and older ones.
  json::array newest = r::messages(ctx.db, base + "AND (?3 IS NULL OR m.id < ?3) ORDER BY m.id DESC LIMIT ?4",
                                   [&](sql::Stmt& st) { st.bind_all(ch.id, replies, p.opt_id("before_id"), limit); });
  // Turns the newest-first result into the oldest-first order that the since_id path already
  // returns.
  std::reverse(newest.begin(), newest.end());
  return newest;
}

// One call both adds and removes. The read check applies to the caller, the write check to the
// user who reacts, and these can be two different users.
json::object toggle_react(Context& ctx, const Params& p) {
  auto m = r::message_row(ctx.db, p.id("message_id"));
  auto ch = r::channel_row(ctx.db, m.channel_id);
  access::require_read_channel(ctx, ch);
  std::int64_t user = access::require_acting_user(ctx, p, "user_id");
  access::require_write_channel(ctx, ch, user, "react");
  std::string emoji = r::trimmed(p.str("emoji"));
  if (emoji.empty()) invalid("emoji must not be empty");
  // Counted in bytes, because one visible emoji can be a joined sequence: a family of four people
  // takes four 4-byte characters and three 3-byte joiners, 25 bytes in all.
  if (emoji.size() > 64) invalid("emoji must be at most 64 bytes long");
  // The loop variable has to be unsigned: as signed char, the bytes of a UTF-8 emoji would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : emoji)
    if (c <= 0x20 || c == 0x7F) invalid("emoji must not contain spaces or control characters");
  // The delete doubles as the lookup. If it removed a row, the reaction existed and the toggle is
  // done; if it changed nothing, the reaction is inserted.
  ctx.db.prepare("DELETE FROM reactions WHERE message_id = ? AND user_id = ? AND emoji = ?")
      .bind_all(m.id, user, emoji)
      .run();
  std::string action = "removed";
  if (ctx.db.changes() == 0) {
    ctx.db.prepare("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, ?, ?)")
        .bind_all(m.id, user, emoji, store::now_text())
        .run();
    action = "added";
  }
  // Read after the change. The event carries the whole list, so clients can replace theirs instead
  // of working out a difference.
  json::array list = r::reactions(ctx.db, m.id);
  ctx.publish(r::channel_members(ctx.db, ch.id), json::object{{"type", "message.reacted"},
                                                               {"message_id", m.id},
                                                               {"channel_id", ch.id},
                                                               {"reactions", list}});
  return json::object{{"action", action}, {"message_id", m.id}, {"emoji", emoji}, {"reactions", list}};
}

// Serves message.pin and message.unpin, which differ only in the flag. The caller acts in its own
// name; there is no user_id parameter here.
json::object set_pin(Context& ctx, const Params& p, bool pinned) {
  auto m = r::message_row(ctx.db, p.id("id"));
  auto ch = r::channel_row(ctx.db, m.channel_id);
  access::require_read_channel(ctx, ch);
  access::require_write_channel(ctx, ch, ctx.caller.user_id.value_or(0), pinned ? "pin messages" : "unpin messages");
  if (ch.archived_at) invalid("channel " + std::to_string(ch.id) + " is archived");
  // Repeating a pin writes nothing and publishes nothing, so pinned_at keeps its first value and
  // the message its place in list_pinned. The caller still gets the message back.
  if (m.pinned != pinned) {
    if (pinned)
      ctx.db.prepare("UPDATE messages SET pinned = 1, pinned_at = ?, pinned_by = ? WHERE id = ?")
          .bind_all(store::now_text(), ctx.caller.user_id, m.id)
          .run();
    else
      ctx.db.prepare("UPDATE messages SET pinned = 0, pinned_at = NULL, pinned_by = NULL WHERE id = ?")
          .bind_all(m.id)
          .run();
    ctx.publish(r::channel_members(ctx.db, ch.id), json::object{{"type", "message.pin_updated"},
                                                                 {"message_id", m.id},
                                                                 {"channel_id", ch.id},
                                                                 {"pinned", pinned}});
  }
  return r::message(ctx.db, m.id);
}

// The order comes from the pinned_at that set_pin writes; messages pinned at the same recorded
// time fall back to the higher id first.
json::array list_pinned(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  access::require_read_channel(ctx, ch);
  return r::messages(ctx.db,
                     std::string("SELECT ") + r::MESSAGE_COLUMNS + r::MESSAGE_FROM +
                         "WHERE m.channel_id = ? AND m.pinned = 1 AND m.deleted_at IS NULL ORDER BY m.pinned_at DESC, m.id DESC",
                     [&](sql::Stmt& st) { st.bind(1, ch.id); });
}

json::array message_search(Context& ctx, const Params& p) {
  std::string query = r::trimmed(p.str("query"));
  if (query.empty()) invalid("query must not be empty");
  std::string pattern = "%";
  // '%' and '_' are wildcards in LIKE and must be matched literally. The query 50%_a becomes
  // %50\%\_a% with the escape character named in the statement; the backslash is escaped for the
  // same reason.
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  if (auto ws = p.opt_id("workspace_id")) r::require_workspace(ctx.db, *ws);
  // A named channel that the caller may not read is reported as an error here, rather than showing
  // up as an empty result.
  if (auto c = p.opt_id("channel_id")) access::require_read_channel(ctx, r::channel_row(ctx.db, *c));
  // When this is false, the statement admits only open channels in the user's workspaces and
  // channels the user is a member of.
  bool see_all = !ctx.caller.user_id || access::is_admin(ctx);
  auto st = ctx.db.prepare(std::string("SELECT ") + r::MESSAGE_COLUMNS +
                           ", c.name FROM messages m JOIN channels c ON c.id = m.channel_id "
                           "LEFT JOIN users u ON u.id = m.user_id "
                           "WHERE m.deleted_at IS NULL AND m.content LIKE ?1 ESCAPE '\\' "
                           "AND (?2 IS NULL OR c.workspace_id = ?2) AND (?3 IS NULL OR c.id = ?3) "
                           "AND (?4 OR (c.kind = 'channel' AND c.is_private = 0 AND EXISTS (SELECT 1 FROM workspace_members wm "
                           "WHERE wm.workspace_id = c.workspace_id AND wm.user_id = ?5)) OR EXISTS (SELECT 1 FROM "
                           "channel_members cm WHERE cm.channel_id = c.id AND cm.user_id = ?5)) "
                           "ORDER BY m.id DESC LIMIT ?6");
  // Null workspace and channel ids switch their conditions off. The -1 stands in when there is no
  // user id; see_all is true in that case, so ?5 decides nothing.
  st.bind_all(pattern, p.opt_id("workspace_id"), p.opt_id("channel_id"), see_all, ctx.caller.user_id.value_or(-1),
              p.raw("limit")->as_int64());
  json::array out;
  while (st.step()) {
    json::object m = r::message_from(ctx.db, st);
    // The index relies on MESSAGE_COLUMNS yielding columns 0 to 12, with c.name appended after
    // them. Adding a column there means changing this number.
    m["channel_name"] = st.text(13);
    out.emplace_back(std::move(m));
  }
  return out;
}

// Built by grouping the replies, so a message without a live reply does not appear, and a deleted
// root hides its thread. A root 7 with replies 9, 12 and 15, of which 12 is deleted, gives
// reply_count 2.
json::array thread_list(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  access::require_read_channel(ctx, ch);
  auto st = ctx.db.prepare(
      "SELECT t.thread_id, COUNT(*), MAX(t.created_at) FROM messages t JOIN messages parent ON parent.id = t.thread_id "
      "WHERE t.channel_id = ? AND t.deleted_at IS NULL AND parent.deleted_at IS NULL "
      "GROUP BY t.thread_id ORDER BY t.thread_id");
  st.bind(1, ch.id);
  json::array out;
  while (st.step())
    out.emplace_back(json::object{{"message_id", st.i64(0)},
                                  {"id", st.i64(0)},
                                  {"reply_count", st.i64(1)},
                                  {"last_reply_at", st.text(2)}});
  return out;
}

// Expects the id of a root message. For the id of a reply the list is empty, because message_send
// stores the root's id in every reply.
json::array thread_replies(Context& ctx, const Params& p) {
  auto parent = r::message_row(ctx.db, p.id("thread_id"));
  access::require_read_channel(ctx, r::channel_row(ctx.db, parent.channel_id));
  return r::messages(ctx.db,
                     std::string("SELECT ") + r::MESSAGE_COLUMNS + r::MESSAGE_FROM +
                         "WHERE m.thread_id = ? AND m.deleted_at IS NULL ORDER BY m.id",
                     [&](sql::Stmt& st) { st.bind(1, parent.id); });
}

}  // namespace

// The schemas here are part of the handlers' contract: they supply defaults and ranges that the
// handlers use without testing again.
void register_message_methods(MethodTable& t) {
  auto msg = r::message_schema();
  auto msgs = r::array_of(r::message_schema());
  // message_send stores kind as it gets it and singles out only "system", so this enumeration is
  // what names the other permitted kinds. A new kind has to be added here.
  t.add({"message.send",
         "Posts a message (or a thread reply) as the caller, a member of the channel (kind system: the admin "
         "right); channel members receive message.created, users named with @name receive mention.created.",
         {required("channel_id", s::id()), optional("user_id", s::id("author; defaults to the caller")),
          optional("content", s::with_default(s::string("Markdown text, at most 40000 bytes"), "")),
          optional("attachment_ids", s::array(s::id(), "uploaded attachments to attach")),
          optional("thread_id", s::id("parent message: makes this a thread reply")),
          optional("kind", s::with_default(s::enumeration({"message", "huddle_start", "huddle_ended", "system"}),
                                           "message"))},
         "the stored message", msg, [](Context& c, const Params& p) -> json::value { return message_send(c, p); }});
  t.add({"message.update", "Replaces a message's text (its author, or the admin right); members receive message.updated.",
         {required("id", s::id()), required("content", s::string("Markdown text"))}, "the updated message", msg,
         [](Context& c, const Params& p) -> json::value { return message_update(c, p); }});
  t.add({"message.delete", "Deletes a message (its author, or the admin right); members receive message.deleted.",
         {required("id", s::id())}, "confirmation",
         s::object({{"deleted", s::boolean()}, {"id", s::id()}, {"channel_id", s::id()}}),
         [](Context& c, const Params& p) -> json::value { return message_delete(c, p); }});
  t.add({"message.get", "One message.", {required("id", s::id())}, "the message", msg,
         [](Context& c, const Params& p) -> json::value { return message_get(c, p); }});
  t.add({"message.list",
         "Main-feed messages of a channel, oldest first: the newest `limit`, those before `before_id`, or the first "
         "`limit` after `since_id`.",
         {required("channel_id", s::id()), optional("limit", s::with_default(s::integer({}, 1, 1000), 50)),
          optional("since_id", s::id("only messages after this one")),
          optional("before_id", s::id("only messages before this one")),
          optional("include_replies", s::with_default(s::boolean("thread replies too"), false))},
         "messages", msgs, [](Context& c, const Params& p) -> json::value { return message_list(c, p); }});
  t.add({"message.toggle_react",
         "Adds the user's reaction with this emoji, or takes it away when present; members receive message.reacted.",
         {required("message_id", s::id()), optional("user_id", s::id("reacting user; defaults to the caller")),
          required("emoji", s::string({}, 32))},
         "what happened",
         s::object({{"action", s::enumeration({"added", "removed"})},
                    {"message_id", s::id()},
                    {"emoji", s::string()},
                    {"reactions", s::array(r::reaction_schema())}}),
         [](Context& c, const Params& p) -> json::value { return toggle_react(c, p); }});
  t.add({"message.pin", "Pins a message; members receive message.pin_updated.", {required("id", s::id())},
         "the message", msg, [](Context& c, const Params& p) -> json::value { return set_pin(c, p, true); }});
  t.add({"message.unpin", "Unpins a message; members receive message.pin_updated.", {required("id", s::id())},
         "the message", msg, [](Context& c, const Params& p) -> json::value { return set_pin(c, p, false); }});
  t.add({"message.list_pinned", "Pinned messages of a channel, most recently pinned first.",
         {required("channel_id", s::id())}, "messages", msgs,
         [](Context& c, const Params& p) -> json::value { return list_pinned(c, p); }});
  // The result is declared with the plain message schema; channel_name is the extra key that
  // message_search puts on each entry.
  t.add({"message.search",
         "Messages whose text contains the query (ASCII case ignored) in channels the caller can see, newest first.",
         {required("query", s::string({}, 200)), optional("limit", s::with_default(s::integer({}, 1, 100), 20)),
          optional("workspace_id", s::id()), optional("channel_id", s::id())},
         "messages with channel_name", msgs,
         [](Context& c, const Params& p) -> json::value { return message_search(c, p); }});
  t.add({"thread.list", "Messages of a channel that have replies, with their reply counts.",
         {required("channel_id", s::id())}, "thread summaries",
         r::array_of(s::object({{"message_id", s::id()},
                                {"id", s::id()},
                                {"reply_count", s::integer()},
                                {"last_reply_at", s::string()}})),
         [](Context& c, const Params& p) -> json::value { return thread_list(c, p); }});
  t.add({"thread.replies", "Replies to a message, oldest first.", {required("thread_id", s::id())}, "messages", msgs,
         [](Context& c, const Params& p) -> json::value { return thread_replies(c, p); }});
}

}  // namespace olve::server
