// Channels and their members: channel.*, channel.member.*, channel.find_dm.
#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Channel names: lower-case letters, digits, "-" and "_", starting with a letter or digit.
std::string checked_slug(const std::string& raw) {
  std::string name = r::trimmed(raw);
  // Tested before name[0] is read below.
  if (name.empty()) invalid("name must not be empty");
  if (name.size() > 80) invalid("name must be at most 80 characters long");
  // Capital letters are refused, not lowered, so the caller learns that the name would differ from
  // the one typed.
  auto ok_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character follows the narrower rule, the loop the wider one: "dev-ops_2" passes,
  // "-ops" fails here and "Ops" fails both.
  bool ok = ok_first(name[0]);
  for (char c : name)
    if (!(ok_first(c) || c == '-' || c == '_')) ok = false;
  if (!ok)
    invalid("channel name '" + name +
            "' may hold only lower-case letters, digits, '-' and '_', and must start with a letter or digit");
  return name;
}

// "group" is only another spelling: it becomes "group_dm" before it is stored or compared, so the
// rest of the code need not know it. A missing kind means "channel".
std::string normalised_kind(const Params& p) {
  std::string kind = p.opt_str("kind").value_or("channel");
  return kind == "group" ? "group_dm" : kind;
}

// The channel is read from the database at the time of the call, so this must come after the
// writes the event reports.
json::object channel_event(sql::Db& db, std::string_view type, std::int64_t id) {
  return json::object{{"type", type}, {"channel", r::channel(db, id)}};
}

// A plain INSERT without a test for an existing row: callers check member_role first, except for
// the creator of a brand-new channel. Joining the channel also joins its workspace.
void add_member(sql::Db& db, const r::Channel& ch, std::int64_t user_id, std::string_view role) {
  db.prepare("INSERT INTO channel_members (channel_id, user_id, role, joined_at) VALUES (?, ?, ?, ?)")
      .bind_all(ch.id, user_id, role, store::now_text())
      .run();
  r::join_workspace(db, ch.workspace_id, user_id);
}

// Validates all input first, then inserts the channel, then its members, and announces it last.
json::object channel_create(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  auto creator = access::acting_user(ctx, p, "created_by");
  access::require_workspace_member(ctx, ws, "create channels in workspace " + std::to_string(ws));
  std::string kind = normalised_kind(p);
  // Only real channels follow the slug rule; direct messages take a free name.
  std::string name = kind == "channel" ? checked_slug(p.str("name")) : r::clean_name("name", p.str("name"));
  std::string description = r::trimmed(p.str("description"));
  r::check_text("description", description, 4000);
  // Direct kinds are private whatever the caller asks: kind "dm" with is_private false is stored
  // as private.
  bool is_private = kind != "channel" || p.flag("is_private");
  std::vector<std::int64_t> members = p.ids("members");
  // Every listed user is checked before the first INSERT, so an unknown id does not leave a
  // channel with half its members.
  for (auto m : members) r::require_user(ctx.db, m);

  ctx.db.prepare(
          "INSERT INTO channels (workspace_id, name, description, kind, is_private, created_by, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind_all(ws, name, description, kind, is_private, creator, store::now_text())
      .run();
  // Must be read before add_member inserts rows of its own on this connection.
  std::int64_t id = ctx.db.last_insert_id();
  r::Channel ch = r::channel_row(ctx.db, id);
  // Without a creator the channel starts with no owner.
  if (creator) add_member(ctx.db, ch, *creator, "owner");
  for (auto m : members)
    if (!r::member_role(ctx.db, id, m)) add_member(ctx.db, ch, m, "member");
  // Sent once all rows exist, so the recipients include the creator and the listed members.
  ctx.publish(r::channel_members(ctx.db, id), channel_event(ctx.db, "channel.added", id));
  return r::channel(ctx.db, id);
}

// Lists what the caller may see, narrowed by member_of and the archive flag. The whole filter is
// in one SQL statement; the code before it only prepares its switches.
json::array channel_list(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  std::optional<std::int64_t> member_of;
  // acting_user decides for whom the caller may ask, so member_of is not taken from the parameters
  // as it stands.
  if (p.has("member_of")) member_of = access::acting_user(ctx, p, "member_of");
  // An explicit flag wins. Without it archived channels are listed, unless member_of is given.
  bool include_archived = p.opt_flag("include_archived").value_or(!member_of.has_value());
  // A caller without a user id has no memberships to filter by and sees all channels of the
  // workspace.
  bool see_all = !ctx.caller.user_id || access::is_admin(ctx);
  // ?1 is the workspace, ?2 member_of (NULL switches that filter off), ?3 include_archived, ?4
  // see_all, ?5 the caller and ?6 whether the caller belongs to the workspace. For an ordinary
  // workspace member, a public channel passes through ?6, while a private channel or a
  // conversation needs a membership row for ?5.
  auto st = ctx.db.prepare(
      "SELECT c.id FROM channels c WHERE c.workspace_id = ?1 "
      "AND (?2 IS NULL OR EXISTS (SELECT 1 FROM channel_members cm WHERE cm.channel_id = c.id AND cm.user_id = ?2)) "
      "AND (?3 OR c.archived_at IS NULL) "
      "AND (?4 OR (?6 AND c.kind = 'channel' AND c.is_private = 0) OR EXISTS (SELECT 1 FROM channel_members cm "
      "     WHERE cm.channel_id = c.id AND cm.user_id = ?5)) "
      "ORDER BY c.id");
  // The values must keep the order of the numbers in the SQL. The -1 is used only when there is no
  // user id, and then see_all is already true.
  st.bind_all(ws, member_of, include_archived, see_all, ctx.caller.user_id.value_or(-1),
              access::in_workspace(ctx, ws));
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.i64(0));
  json::array out;
  for (auto id : ids) out.emplace_back(r::channel(ctx.db, id));
  return out;
}

// The row is loaded first because the read check depends on the channel's own data.
json::object channel_get(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("id"));
  access::require_read_channel(ctx, ch);
  return r::channel(ctx.db, ch.id);
}

json::object channel_update(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("id"));
  access::require_manage_channel(ctx, ch, "change");
  // One time for all fields, so a call that changes several writes the same updated_at to each.
  std::string now = store::now_text();
  if (p.has("name")) {
    // The rule for the name follows the stored kind, which this method does not change.
    std::string name = ch.kind == "channel" ? checked_slug(p.str("name")) : r::clean_name("name", p.str("name"));
    ctx.db.prepare("UPDATE channels SET name = ?, updated_at = ? WHERE id = ?").bind_all(name, now, ch.id).run();
  }
  if (p.has("description")) {
    std::string d = r::trimmed(p.str("description"));
    r::check_text("description", d, 4000);
    ctx.db.prepare("UPDATE channels SET description = ?, updated_at = ? WHERE id = ?").bind_all(d, now, ch.id).run();
  }
  // Ignored for direct messages, which stay private as channel_create made them.
  if (p.has("is_private") && ch.kind == "channel")
    ctx.db.prepare("UPDATE channels SET is_private = ?, updated_at = ? WHERE id = ?")
        .bind_all(p.flag("is_private"), now, ch.id)
        .run();
  // ch still holds the values from before the updates, so the event and the answer read the
  // channel again by its id. The event goes out even if no field was given.
  ctx.publish(r::channel_members(ctx.db, ch.id), channel_event(ctx.db, "channel.updated", ch.id));
  return r::channel(ctx.db, ch.id);
}

json::object channel_archive(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("id"));
  access::require_manage_channel(ctx, ch, "archive");
  // Archiving twice is refused, so the first archived_at is kept.
  if (ch.archived_at) invalid("channel " + std::to_string(ch.id) + " is already archived");
  std::string now = store::now_text();
  ctx.db.prepare("UPDATE channels SET archived_at = ?, updated_at = ? WHERE id = ?").bind_all(now, now, ch.id).run();
  // Carries the id and the time only; archived_at is the same value that was just stored.
  ctx.publish(r::channel_members(ctx.db, ch.id),
              json::object{{"type", "channel.archived"}, {"channel_id", ch.id}, {"archived_at", now}});
  return r::channel(ctx.db, ch.id);
}

json::object channel_unarchive(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("id"));
  access::require_manage_channel(ctx, ch, "unarchive");
  // Refused for an open channel, so members receive no event for a change that did not happen.
  if (!ch.archived_at) invalid("channel " + std::to_string(ch.id) + " is not archived");
  ctx.db.prepare("UPDATE channels SET archived_at = NULL, updated_at = ? WHERE id = ?")
      .bind_all(store::now_text(), ch.id)
      .run();
  // Reopening has no event type of its own: members get the channel record, read after archived_at
  // was cleared.
  ctx.publish(r::channel_members(ctx.db, ch.id), channel_event(ctx.db, "channel.updated", ch.id));
  return r::channel(ctx.db, ch.id);
}

json::object channel_delete(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("id"));
  access::require_manage_channel(ctx, ch, "delete");
  // The recipients come from the membership rows, so they are gathered while the channel still
  // exists. After the DELETE there would be no reliable list of whom to tell.
  ctx.publish(r::channel_members(ctx.db, ch.id), json::object{{"type", "channel.removed"}, {"channel_id", ch.id}});
  ctx.db.prepare("DELETE FROM channels WHERE id = ?").bind_all(ch.id).run();
  return json::object{{"deleted", true}, {"id", ch.id}};
}

json::array member_list(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  access::require_read_channel(ctx, ch);
  // The id settles the order of members who joined at the same time. The name comes with the join,
  // so no further query per member is needed.
  auto st = ctx.db.prepare(
      "SELECT cm.user_id, cm.role, cm.joined_at, u.name FROM channel_members cm JOIN users u ON u.id = cm.user_id "
      "WHERE cm.channel_id = ? ORDER BY cm.joined_at, cm.user_id");
  st.bind(1, ch.id);
  json::array out;
  while (st.step())
    out.emplace_back(json::object{{"channel_id", ch.id},
                                  {"user_id", st.i64(0)},
                                  {"role", st.text(1)},
                                  {"joined_at", st.text(2)},
                                  {"name", st.text(3)}});
  return out;
}

// No user counts as not a member, so callers can pass an optional id straight on.
bool is_member(sql::Db& db, std::int64_t channel, std::optional<std::int64_t> user) {
  return user && r::member_role(db, channel, *user).has_value();
}

// Decides in three stages: who may add to a conversation, who may add to a channel, and who may
// give a role above member. Only then is the row written, and only if the user is not in the
// channel yet.
json::object member_add(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  std::int64_t target = p.id("user_id");
  r::require_user(ctx.db, target);
  auto actor = access::acting_user(ctx, p, "caller_id");
  std::string role = p.opt_str("role").value_or("member");
  if (ch.archived_at) invalid("channel " + std::to_string(ch.id) + " is archived");
  // Both rights are worked out once. manager may still be raised below for the creator of a
  // conversation.
  bool manager = access::can_manage_channel(ctx, ch);
  bool admin = access::is_admin(ctx);
  if (ch.is_dm() && !admin) {
    // A conversation's members are the ones its creator chose: nobody else
    // brings third parties into its history, and a direct message holds two.
    bool creator = actor && ch.created_by && *actor == *ch.created_by;
    // A missing actor or a conversation without a recorded creator counts as not the creator, and
    // the call is refused.
    if (!creator)
      forbidden("user " + std::to_string(actor.value_or(0)) + " may not add members to conversation " +
                std::to_string(ch.id) + ": only its creator may");
    // The member_role test lets a present member through, so repeating a call is harmless. With
    // users 1 and 2 in a dm, adding 3 is refused, while adding 2 again passes and is answered with
    // added false.
    if (ch.kind == "dm" && !r::member_role(ctx.db, ch.id, target) && r::channel_members(ctx.db, ch.id).size() >= 2)
      forbidden("direct message " + std::to_string(ch.id) + " already has two members");
    // Lets the creator of a conversation also pass the role check below, whatever
    // can_manage_channel said.
    manager = true;
  } else if (actor && !manager && !admin) {
    bool open_channel = ch.kind == "channel" && !ch.is_private;
    // The condition is true when the call must be refused. A user adding itself needs a public
    // channel and membership of its workspace; a user adding someone else must be in the channel.
    // So user 5 may join a public channel of its workspace, but may add user 6 only after joining.
    if (*actor == target ? !(open_channel && access::in_workspace(ctx, ch.workspace_id))
                         : !is_member(ctx.db, ch.id, actor))
      forbidden("user " + std::to_string(*actor) + " may not add user " + std::to_string(target) + " to " +
                (open_channel ? "channel " : "private channel ") + std::to_string(ch.id) +
                (open_channel && *actor == target ? ": it is not a member of workspace " + std::to_string(ch.workspace_id)
                                                  : ": it is not a member"));
  }
  // Ordinary members can bring others in only as members, so nobody gains a higher role by
  // joining.
  if (role != "member" && !manager)
    forbidden("only an owner of channel " + std::to_string(ch.id) + " may give the role '" + role + "'");
  bool added = false;
  // A user already present keeps the role it has, and no event is sent.
  if (!r::member_role(ctx.db, ch.id, target)) {
    add_member(ctx.db, ch, target, role);
    added = true;
    // Only the new member is told, as the channel is new to that user alone.
    ctx.publish({target}, channel_event(ctx.db, "channel.added", ch.id));
  }
  // Read back because it can differ from the role asked for: for a present "member", a manager's
  // call with role "admin" returns "member" and added false.
  auto current = r::member_role(ctx.db, ch.id, target);
  return json::object{{"channel_id", ch.id}, {"user_id", target}, {"role", *current}, {"added", added}};
}

json::object member_remove(Context& ctx, const Params& p) {
  auto ch = r::channel_row(ctx.db, p.id("channel_id"));
  std::int64_t target = p.id("user_id");
  r::require_user(ctx.db, target);
  auto actor = access::acting_user(ctx, p, "caller_id");
  // Leaving a channel oneself needs no right. The check concerns an actor who removes someone else
  // without being manager or admin.
  if (actor && *actor != target && !access::can_manage_channel(ctx, ch) && !access::is_admin(ctx)) {
    // In a private channel plain membership is enough to remove others; in public channels and
    // conversations it is not.
    bool private_member = ch.is_private && ch.kind == "channel" && is_member(ctx.db, ch.id, actor);
    if (!private_member)
      forbidden("user " + std::to_string(*actor) + " may not remove user " + std::to_string(target) +
                " from channel " + std::to_string(ch.id));
  }
  // Removing someone who is not there is an error, so "removed" is not reported without a row
  // having gone.
  if (!r::member_role(ctx.db, ch.id, target))
    invalid("user " + std::to_string(target) + " is not a member of channel " + std::to_string(ch.id));
  ctx.db.prepare("DELETE FROM channel_members WHERE channel_id = ? AND user_id = ?").bind_all(ch.id, target).run();
  // The removed user gets an event of its own, since the member list read below no longer contains
  // it.
  ctx.publish({target}, json::object{{"type", "channel.removed"}, {"channel_id", ch.id}});
  ctx.publish(r::channel_members(ctx.db, ch.id),
              json::object{{"type", "channel.member_left"}, {"channel_id", ch.id}, {"user_id", target}});
  return json::object{{"channel_id", ch.id}, {"user_id", target}, {"removed", true}};
}

// Finds the conversation that holds exactly these two users. The answer null means there is none
// and is not an error.
json::value find_dm(Context& ctx, const Params& p) {
  std::int64_t a = p.id("user_a"), b = p.id("user_b");
  r::require_user(ctx.db, a);
  r::require_user(ctx.db, b);
  // Only the two users themselves or an admin may ask; a caller without a user id passes this
  // check.
  if (ctx.caller.user_id && *ctx.caller.user_id != a && *ctx.caller.user_id != b && !access::is_admin(ctx))
    forbidden("user " + std::to_string(*ctx.caller.user_id) + " may not look up the conversations of users " +
              std::to_string(a) + " and " + std::to_string(b));
  // Both users must have a row and the member count must be exact, so a dm that also holds a third
  // user does not match. A NULL ?3 searches all workspaces, and the lowest id wins if several
  // match.
  auto st = ctx.db.prepare(
      "SELECT c.id FROM channels c WHERE c.kind = 'dm' AND (?3 IS NULL OR c.workspace_id = ?3) "
      "AND EXISTS (SELECT 1 FROM channel_members m WHERE m.channel_id = c.id AND m.user_id = ?1) "
      "AND EXISTS (SELECT 1 FROM channel_members m WHERE m.channel_id = c.id AND m.user_id = ?2) "
      "AND (SELECT COUNT(*) FROM channel_members m WHERE m.channel_id = c.id) = ?4 ORDER BY c.id LIMIT 1");
  // With a equal to b both EXISTS tests find the same row, so the count must be 1: this is the
  // conversation of a user with itself. Two different users need 2.
  st.bind_all(a, b, p.opt_id("workspace_id"), a == b ? 1 : 2);
  if (!st.step()) return nullptr;
  std::int64_t id = st.i64(0);
  return r::channel(ctx.db, id);
}

}  // namespace

// Binds the channel method names to the handlers above, with the parameter and result schemas
// given next to each name.
void register_channel_methods(MethodTable& t) {
  auto kind = s::enumeration({"channel", "dm", "group_dm", "group"},
                             "\"group\" is taken as \"group_dm\"; direct-message kinds are always private");
  t.add({"channel.create",
         "Creates a channel; the creator becomes its owner, the listed members its members. Members receive "
         "channel.added.",
         {required("workspace_id", s::id()),
          required("name", s::string("lower-case letters, digits, '-' and '_' for kind channel; any name for direct "
                                     "messages", 80)),
          optional("description", s::with_default(s::string(), "")), optional("kind", s::with_default(kind, "channel")),
          optional("is_private", s::with_default(s::boolean(), false)),
          optional("created_by", s::id("creator; defaults to the caller")),
          optional("members", s::array(s::id(), "further members"))},
         "the new channel", r::channel_schema(),
         [](Context& c, const Params& p) -> json::value { return channel_create(c, p); }});
  t.add({"channel.list",
         "Channels of a workspace the caller can see: public ones and those it belongs to; with member_of only the "
         "channels of that user.",
         {required("workspace_id", s::id()), optional("member_of", s::id("only channels of this user (the caller)")),
          optional("include_archived",
                   s::boolean("list archived channels too; by default yes, except with member_of"))},
         "channels", r::array_of(r::channel_schema()),
         [](Context& c, const Params& p) -> json::value { return channel_list(c, p); }});
  t.add({"channel.get", "One channel.", {required("id", s::id())}, "the channel", r::channel_schema(),
         [](Context& c, const Params& p) -> json::value { return channel_get(c, p); }});
  t.add({"channel.update",
         "Changes a channel's name, description or privacy (owner, channel_manage or workspace_admin); members "
         "receive channel.updated.",
         {required("id", s::id()), optional("name", s::string({}, 80)), optional("description", s::string()),
          optional("is_private", s::boolean())},
         "the updated channel", r::channel_schema(),
         [](Context& c, const Params& p) -> json::value { return channel_update(c, p); }});
  t.add({"channel.archive", "Archives a channel: no further posts; members receive channel.archived.",
         {required("id", s::id())}, "the archived channel", r::channel_schema(),
         [](Context& c, const Params& p) -> json::value { return channel_archive(c, p); }});
  t.add({"channel.unarchive", "Reopens an archived channel; members receive channel.updated.",
         {required("id", s::id())}, "the channel", r::channel_schema(),
         [](Context& c, const Params& p) -> json::value { return channel_unarchive(c, p); }});
  t.add({"channel.delete", "Deletes a channel and its messages; members receive channel.removed.",
         {required("id", s::id())}, "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return channel_delete(c, p); }});
  t.add({"channel.member.list", "Members of a channel with their roles.", {required("channel_id", s::id())},
         "members", r::array_of(r::member_schema()),
         [](Context& c, const Params& p) -> json::value { return member_list(c, p); }});
  t.add({"channel.member.add",
         "Adds a user to a channel. Members of the workspace may join a public channel; members add others; only "
         "the creator adds to a direct conversation (a dm holds two); the new member receives channel.added.",
         {required("channel_id", s::id()), required("user_id", s::id()),
          optional("role", s::with_default(s::enumeration({"member", "admin", "owner"}), "member")),
          optional("caller_id", s::id("the user adding; defaults to the caller"))},
         "the membership",
         s::object({{"channel_id", s::id()}, {"user_id", s::id()}, {"role", s::string()}, {"added", s::boolean()}}),
         [](Context& c, const Params& p) -> json::value { return member_add(c, p); }});
  t.add({"channel.member.remove",
         "Removes a user from a channel (the user itself, a member of a private channel, or a channel manager). The "
         "user receives channel.removed, the remaining members channel.member_left.",
         {required("channel_id", s::id()), required("user_id", s::id()),
          optional("caller_id", s::id("the user removing; defaults to the caller"))},
         "confirmation",
         s::object({{"channel_id", s::id()}, {"user_id", s::id()}, {"removed", s::boolean()}}),
         [](Context& c, const Params& p) -> json::value { return member_remove(c, p); }});
  t.add({"channel.find_dm", "The direct-message channel of two users, or null.",
         {required("user_a", s::id()), required("user_b", s::id()), optional("workspace_id", s::id())},
         "the channel or null", s::nullable(r::channel_schema()),
         [](Context& c, const Params& p) -> json::value { return find_dm(c, p); }});
}

}  // namespace olve::server
