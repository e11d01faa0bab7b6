// Attention: read cursors and unread counts (read.*), mentions (mention.*)
// and typing signals (typing.relay).
#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Default page size of mention_list when read mentions are included.
constexpr std::int64_t HISTORY_MENTIONS = 50;
// Used twice: as the default for unread mentions and as the largest limit that the schema of
// mention.list accepts.
constexpr std::int64_t MAX_MENTIONS = 500;

// An empty result means the user has never marked this channel. read_mark needs that difference,
// while unread_counts treats a missing row as 0 in its own query.
std::optional<std::int64_t> cursor(sql::Db& db, std::int64_t channel_id, std::int64_t user_id) {
  auto st = db.prepare("SELECT last_read_msg FROM read_cursors WHERE channel_id = ? AND user_id = ?");
  st.bind_all(channel_id, user_id);
  if (!st.step()) return std::nullopt;
  return st.i64(0);
}

// The cursor only moves forward. With the cursor at 20, marking 15 stores nothing, publishes
// nothing and answers 20, so a late call from a second client cannot bring back unread messages.
json::object read_mark(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  std::int64_t reader = access::require_acting_user(ctx, p, "user_id");
  access::require_read_channel(ctx, ch);
  std::int64_t last = p.id("last_read_msg");
  {
    // The message must belong to this channel: ids are drawn from one table for all channels, so a
    // higher id from elsewhere would hide messages here that were never read.
    auto st = ctx.db.prepare("SELECT channel_id FROM messages WHERE id = ?");
    st.bind(1, last);
    if (!st.step()) not_found("message", last);
    if (st.i64(0) != ch.id)
      invalid("message " + std::to_string(last) + " is not in channel " + std::to_string(ch.id));
  }
  auto before = cursor(ctx.db, ch.id, reader);
  if (!before || *before < last) {
    // One statement covers the first mark, which inserts, and later ones, which update the row on
    // conflict. The numbered parameters let both halves share the same values.
    ctx.db.prepare(
            "INSERT INTO read_cursors (channel_id, user_id, last_read_msg, updated_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (channel_id, user_id) DO UPDATE SET last_read_msg = ?3, updated_at = ?4")
        .bind_all(ch.id, reader, last, store::now_text())
        .run();
    // Sent to the reader alone, so that the reader's other open clients can follow.
    ctx.publish({reader}, json::object{{"type", "read.updated"},
                                       {"user_id", reader},
                                       {"channel_id", ch.id},
                                       {"last_read_msg", last}});
  }
  // Reads the stored value, which may be higher than the one asked for. The dereference holds
  // because a row either existed before or was just written.
  return json::object{{"channel_id", ch.id}, {"user_id", reader}, {"last_read_msg", *cursor(ctx.db, ch.id, reader)}};
}

// Covers channels the reader has joined, including those with a count of 0. Without a cursor the
// count starts from id 0, so all main-feed messages by others are unread.
json::object unread_counts(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  std::int64_t reader = access::require_acting_user(ctx, p, "user_id");
  // The test for a null user_id is needed: in SQL, comparing null with != gives null, and messages
  // without an author would drop out of the count.
  auto st = ctx.db.prepare(
      "SELECT c.id, (SELECT COUNT(*) FROM messages m WHERE m.channel_id = c.id AND m.thread_id IS NULL "
      "  AND m.deleted_at IS NULL AND (m.user_id IS NULL OR m.user_id != ?2) AND m.id > COALESCE("
      "  (SELECT rc.last_read_msg FROM read_cursors rc WHERE rc.channel_id = c.id AND rc.user_id = ?2), 0)) "
      "FROM channels c JOIN channel_members cm ON cm.channel_id = c.id AND cm.user_id = ?2 "
      "WHERE c.workspace_id = ?1 ORDER BY c.id");
  st.bind_all(ws, reader);
  json::object out;
  while (st.step()) out[std::to_string(st.i64(0))] = st.i64(1);
  return out;
}

// Returns newest first. When unread_only is false the second parameter is 0, which makes the
// read_at condition hold for every row.
json::array mention_list(Context& ctx, const Params& p) {
  std::int64_t user = access::require_acting_user(ctx, p, "user_id");
  auto st = ctx.db.prepare(
      "SELECT id FROM mentions WHERE user_id = ? AND (? = 0 OR read_at IS NULL) ORDER BY id DESC LIMIT ?");
  bool unread_only = p.flag("unread_only");
  // The unread list feeds a badge that counts past 99: it is not cut at the history page size.
  std::int64_t limit = p.has("limit") ? p.raw("limit")->as_int64() : (unread_only ? MAX_MENTIONS : HISTORY_MENTIONS);
  st.bind_all(user, unread_only, limit);
  // Finishes reading the ids before r::mention looks up each entry by id.
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.i64(0));
  json::array out;
  for (auto id : ids) out.emplace_back(r::mention(ctx.db, id));
  return out;
}

// With mention_id only that mention is marked and user_id is not looked at; without it, all unread
// mentions of the acting user are.
json::object mention_mark_read(Context& ctx, const Params& p) {
  std::string now = store::now_text();
  if (auto id = p.opt_id("mention_id")) {
    auto st = ctx.db.prepare("SELECT user_id FROM mentions WHERE id = ?");
    st.bind(1, *id);
    if (!st.step()) not_found("mention", *id);
    std::int64_t owner = st.i64(0);
    if (ctx.caller.user_id && *ctx.caller.user_id != owner && !access::is_admin(ctx))
      forbidden("mention " + std::to_string(*id) + " belongs to another user");
    // Testing read_at keeps the time of the first reading. Marking the same mention again changes
    // no row and answers "updated" 0.
    ctx.db.prepare("UPDATE mentions SET read_at = ? WHERE id = ? AND read_at IS NULL").bind_all(now, *id).run();
    return json::object{{"updated", ctx.db.changes()}};
  }
  std::int64_t user = access::require_acting_user(ctx, p, "user_id");
  ctx.db.prepare("UPDATE mentions SET read_at = ? WHERE user_id = ? AND read_at IS NULL").bind_all(now, user).run();
  return json::object{{"updated", ctx.db.changes()}};
}

// Passes the signal on to the other members and stores nothing.
json::object typing_relay(Context& ctx, const Params& p) {
  std::int64_t typer = access::require_acting_user(ctx, p, "caller_id");
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  // Checked on the typer itself, also for relayed calls: the UI server vouches
  // for who types, not for where.
  if (!r::member_role(ctx.db, ch.id, typer) && !access::user_has_right(ctx.db, typer, access::ADMIN))
    forbidden("user " + std::to_string(typer) + " may not type in channel " + std::to_string(ch.id) +
              ": it is not a member");
  std::vector<std::int64_t> recipients;
  for (auto m : r::channel_members(ctx.db, ch.id))
    if (m != typer) recipients.push_back(m);
  // Must be taken before the publish calls below, which move the vector away and leave its size
  // unspecified.
  std::size_t n = recipients.size();
  if (p.str("kind") == "start") {
    // The user's own name: a name given by the caller would let anyone put
    // words in others' mouths ("Alice is typing").
    std::string name = r::user_name(ctx.db, typer);
    ctx.publish(std::move(recipients), json::object{{"type", "typing.start"},
                                                    {"channel_id", ch.id},
                                                    {"user_id", typer},
                                                    {"user_name", name}});
  } else {
    ctx.publish(std::move(recipients),
                json::object{{"type", "typing.stop"}, {"channel_id", ch.id}, {"user_id", typer}});
  }
  return json::object{{"delivered", n}};
}

}  // namespace

void register_read_methods(MethodTable& t) {
  t.add({"read.mark",
         "Moves the user's read cursor in a channel forward to a message; the user receives read.updated.",
         {required("channel_id", s::id()), optional("user_id", s::id("reader; defaults to the caller")),
          required("last_read_msg", s::id("newest message read"))},
         "the cursor", s::object({{"channel_id", s::id()}, {"user_id", s::id()}, {"last_read_msg", s::id()}}),
         [](Context& c, const Params& p) -> json::value { return read_mark(c, p); }});
  t.add({"read.unread_counts",
         "Unread main-feed messages by others in each channel of the workspace the user belongs to.",
         {required("workspace_id", s::id()), optional("user_id", s::id("reader; defaults to the caller"))},
         "channel id (as text) to count", s::map(s::integer({}, 0)),
         [](Context& c, const Params& p) -> json::value { return unread_counts(c, p); }});
  // The limit is declared without a default on purpose of the handler's test: only when it is
  // absent can mention_list choose between 50 and 500.
  t.add({"mention.list", "Mentions of a user, newest first.",
         {optional("user_id", s::id("mentioned user; defaults to the caller")),
          optional("unread_only", s::with_default(s::boolean(), false)),
          optional("limit", s::integer("at most this many; by default 50, or 500 with unread_only", 1, MAX_MENTIONS))},
         "mentions", r::array_of(r::mention_schema()),
         [](Context& c, const Params& p) -> json::value { return mention_list(c, p); }});
  t.add({"mention.mark_read", "Marks one mention, or every mention of a user, as read.",
         {optional("mention_id", s::id()), optional("user_id", s::id("all of this user's mentions"))},
         "how many changed", s::object({{"updated", s::integer()}}),
         [](Context& c, const Params& p) -> json::value { return mention_mark_read(c, p); }});
  t.add({"typing.relay",
         "Tells the other members of a channel that a user started or stopped typing (typing.start, typing.stop).",
         {optional("caller_id", s::id("the typing user; defaults to the caller")), required("channel_id", s::id()),
          required("kind", s::enumeration({"start", "stop"})),
          optional("user_name", s::with_default(s::string("ignored: the user's own name is shown"), ""))},
         "how many users were told", s::object({{"delivered", s::integer()}}),
         [](Context& c, const Params& p) -> json::value { return typing_relay(c, p); }, Access::identified, true});
}

}  // namespace olve::server
