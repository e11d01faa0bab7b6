// Groups, their members and their rights: group.*.
#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Manages groups, their workspaces, members and rights. Rows in group_members link a group to
// users or to other groups, which forms a graph: holds_rights walks it upwards to the containing
// groups, while contains_group and resolve walk it downwards. member_add refuses links that would
// close a loop. The upward walk decides whether a member change or a group deletion needs admin or
// only group_manage. The constant below is an SQL sort expression; a name it does not list, such
// as group_manage, gets 4 and sorts last.
constexpr const char* RIGHT_ORDER =
    "CASE right_name WHEN 'admin' THEN 0 WHEN 'workspace_manage' THEN 1 WHEN 'channel_manage' THEN 2 "
    "WHEN 'workspace_admin' THEN 3 ELSE 4 END";

// The rights that may carry a workspace list. rights_set refuses a non-empty list for any other
// right.
bool scoped(std::string_view right) { return right == access::CHANNEL_MANAGE || right == access::WORKSPACE_ADMIN; }

// NOCASE makes "Ops" and "ops" clash, though SQLite folds only ASCII letters this way. The group
// given in except is left out of the search, so a group can be renamed to a different casing of
// its own name; group_create passes -1 because it has no group to leave out.
void check_unique_name(sql::Db& db, const std::string& name, std::int64_t except) {
  auto st = db.prepare("SELECT id FROM user_groups WHERE name = ? COLLATE NOCASE AND id != ?");
  st.bind_all(name, except);
  if (st.step()) invalid("a group named '" + name + "' already exists (group " + std::to_string(st.i64(0)) + ")");
}

// Replaces the whole list. Each id is checked before the DELETE, so an unknown workspace is
// refused while the old list is still in place. An empty list leaves the group with no rows, which
// group_list treats as a global group that applies to every workspace.
void set_workspaces(sql::Db& db, std::int64_t group, const std::vector<std::int64_t>& workspaces) {
  for (auto ws : workspaces) r::require_workspace(db, ws);
  db.prepare("DELETE FROM group_workspaces WHERE group_id = ?").bind_all(group).run();
  // A workspace listed twice, such as 3, 3, gives one row, because the second insert is ignored.
  for (auto ws : workspaces)
    db.prepare("INSERT INTO group_workspaces (group_id, workspace_id) VALUES (?, ?) ON CONFLICT DO NOTHING")
        .bind_all(group, ws)
        .run();
}

// Does membership of `group` grant any right? Rights are inherited, so the
// group itself and every group that contains it (at any depth) count.
bool holds_rights(sql::Db& db, std::int64_t group) {
  // Starts at the group and keeps adding the groups that contain it. If group 5 is in 3 and 3 is
  // in 1, the set becomes 5, 3, 1, and a right on group 1 is enough to return true. UNION, unlike
  // UNION ALL, drops ids already found, so a group reached by two paths is expanded once and the
  // recursion ends even on a loop.
  auto st = db.prepare(
      "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT gm.group_id FROM group_members gm JOIN up ON "
      "gm.member_type = 'group' AND gm.member_id = up.id) "
      "SELECT 1 FROM group_rights r JOIN up ON r.group_id = up.id LIMIT 1");
  st.bind(1, group);
  return st.step();
}

// Membership of a group that carries rights (its own or inherited) hands
// those rights out, so it needs the admin right; other groups need group_manage.
void require_member_change(Context& ctx, std::int64_t group) {
  // The test looks at the rights held at this moment, so granting a right to a group or to one of
  // its containers raises the requirement for the next member change below it.
  if (holds_rights(ctx.db, group))
    access::require(ctx, access::ADMIN, std::nullopt,
                    "change the members of group " + std::to_string(group) + ", which grants rights (its own or inherited)");
  else
    access::require(ctx, access::GROUP_MANAGE, std::nullopt, "change the members of group " + std::to_string(group));
}

json::array group_list(Context& ctx, const Params& p) {
  auto ws = p.opt_id("workspace_id");
  if (ws) r::require_workspace(ctx.db, *ws);
  std::optional<std::string> pattern;
  // A query made of blanks counts as no query: pattern stays empty, is bound as NULL and switches
  // the text filter off.
  if (auto q = p.opt_str("query"); q && !r::trimmed(*q).empty()) {
    pattern.emplace(1, '%');  // not = "%": GCC 12 at -O3 warns (-Wrestrict, a false positive)
    // Wildcards typed by the user are escaped so that they match literally. The text 50%_a becomes
    // %50\%\_a%, where only the outer percent signs still act as wildcards. The backslash is
    // escaped too because the statement names it as the ESCAPE character.
    for (char c : r::trimmed(*q)) {
      if (c == '%' || c == '_' || c == '\\') pattern->push_back('\\');
      pattern->push_back(c);
    }
    pattern->push_back('%');
  }
  // A NULL parameter makes its filter true for every row, so one statement covers all four
  // combinations. The numbered placeholders let each value be bound once and used several times. A
  // group without rows in group_workspaces passes any workspace filter.
  auto st = ctx.db.prepare(
      "SELECT g.id FROM user_groups g WHERE (?1 IS NULL OR NOT EXISTS (SELECT 1 FROM group_workspaces gw WHERE "
      "gw.group_id = g.id) OR EXISTS (SELECT 1 FROM group_workspaces gw WHERE gw.group_id = g.id AND "
      "gw.workspace_id = ?1)) AND (?2 IS NULL OR g.name LIKE ?2 ESCAPE '\\' OR g.description LIKE ?2 ESCAPE '\\') "
      "ORDER BY g.name COLLATE NOCASE, g.id");
  st.bind_all(ws, pattern);
  // The scan is finished before r::group starts its own lookups.
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.i64(0));
  json::array out;
  for (auto id : ids) out.emplace_back(r::group(ctx.db, id));
  return out;
}

json::object group_create(Context& ctx, const Params& p) {
  access::require(ctx, access::GROUP_MANAGE, std::nullopt, "create groups");
  std::string name = r::clean_name("name", p.str("name"));
  check_unique_name(ctx.db, name, -1);
  std::string description = r::trimmed(p.str("description"));
  r::check_text("description", description, 4000);
  ctx.db.prepare("INSERT INTO user_groups (name, description, created_at) VALUES (?, ?, ?)")
      .bind_all(name, description, store::now_text())
      .run();
  // Kept in a variable because set_workspaces inserts further rows, after which the last insert id
  // could be a different one.
  std::int64_t id = ctx.db.last_insert_id();
  set_workspaces(ctx.db, id, p.ids("workspace_ids"));
  return r::group(ctx.db, id);
}

// Writes only the fields that are present. For workspace_ids, absent and empty differ: absent
// keeps the current list, while an empty list removes it and makes the group global.
json::object group_update(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  r::require_group(ctx.db, id);
  access::require(ctx, access::GROUP_MANAGE, std::nullopt, "change groups");
  std::string now = store::now_text();
  if (p.has("name")) {
    std::string name = r::clean_name("name", p.str("name"));
    // Passing the group's own id keeps it from clashing with itself when the name is unchanged.
    check_unique_name(ctx.db, name, id);
    ctx.db.prepare("UPDATE user_groups SET name = ?, updated_at = ? WHERE id = ?").bind_all(name, now, id).run();
  }
  if (p.has("description")) {
    std::string d = r::trimmed(p.str("description"));
    r::check_text("description", d, 4000);
    ctx.db.prepare("UPDATE user_groups SET description = ?, updated_at = ? WHERE id = ?").bind_all(d, now, id).run();
  }
  if (p.has("workspace_ids")) set_workspaces(ctx.db, id, p.ids("workspace_ids"));
  return r::group(ctx.db, id);
}

json::object group_delete(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  r::require_group(ctx.db, id);
  // Deleting such a group takes away rights its members hold through it, so it is held to the same
  // standard as changing its members. The check has to come before the deletes below, which remove
  // the links it follows.
  if (holds_rights(ctx.db, id))
    access::require(ctx, access::ADMIN, std::nullopt, "delete group " + std::to_string(id) + ", which grants rights (its own or inherited)");
  else
    access::require(ctx, access::GROUP_MANAGE, std::nullopt, "delete groups");
  // Removes the group from the groups that contain it. The type test matters because member_id
  // holds user ids and group ids alike: without it, deleting group 7 would also drop user 7 from
  // every group.
  ctx.db.prepare("DELETE FROM group_members WHERE member_type = 'group' AND member_id = ?").bind_all(id).run();
  ctx.db.prepare("DELETE FROM user_groups WHERE id = ?").bind_all(id).run();
  return json::object{{"deleted", true}, {"id", id}};
}

json::array member_list(Context& ctx, const Params& p) {
  std::int64_t id = p.id("group_id");
  r::require_group(ctx.db, id);
  // The name comes from users or user_groups depending on member_type, and is NULL, sent as JSON
  // null, when no such row is found. Descending order on the type puts users before groups.
  auto st = ctx.db.prepare(
      "SELECT gm.member_id, gm.member_type, gm.added_at, CASE gm.member_type WHEN 'user' THEN "
      "(SELECT name FROM users WHERE id = gm.member_id) ELSE (SELECT name FROM user_groups WHERE id = gm.member_id) END "
      "FROM group_members gm WHERE gm.group_id = ? ORDER BY gm.member_type DESC, gm.added_at, gm.member_id");
  st.bind(1, id);
  json::array out;
  while (st.step())
    out.emplace_back(json::object{{"group_id", id},
                                  {"member_id", st.i64(0)},
                                  {"id", st.i64(0)},
                                  {"member_type", st.text(1)},
                                  {"added_at", st.text(2)},
                                  {"name", st.is_null(3) ? json::value(nullptr) : json::value(st.text(3))}});
  return out;
}

// Is `group` reachable from `start` through group members (start included)?
bool contains_group(sql::Db& db, std::int64_t start, std::int64_t group) {
  // Collects start and everything nested below it, then looks for the group in that set.
  // member_add passes the new member as start: if 1 contains 2 and 2 contains 3, adding 1 to 3
  // collects 1, 2, 3, finds 3 and is refused.
  auto st = db.prepare(
      "WITH RECURSIVE g(id) AS (SELECT ?1 UNION SELECT gm.member_id FROM group_members gm JOIN g ON "
      "gm.group_id = g.id AND gm.member_type = 'group') SELECT 1 FROM g WHERE id = ?2");
  st.bind_all(start, group);
  return st.step();
}

json::object member_add(Context& ctx, const Params& p) {
  std::int64_t group = p.id("group_id");
  r::require_group(ctx.db, group);
  std::int64_t member = p.id("member_id");
  // Without a type the id is taken as a user id. Any value other than "user" goes down the group
  // branch, so the handler relies on the schema's enumeration to admit just the two.
  std::string type = p.opt_str("member_type").value_or("user");
  require_member_change(ctx, group);
  if (type == "user") {
    r::require_user(ctx.db, member);
  } else {
    r::require_group(ctx.db, member);
    // contains_group counts its start as reachable and would also catch this case, but with the
    // message about a cycle.
    if (member == group) invalid("group " + std::to_string(group) + " cannot contain itself");
    if (contains_group(ctx.db, member, group))
      invalid("adding group " + std::to_string(member) + " to group " + std::to_string(group) + " would make a cycle");
  }
  // Adding an existing member is not an error: the insert is ignored, changes() is 0 and the reply
  // says added is false. changes() reports on the latest write, so it must be read before another
  // statement modifies rows.
  ctx.db.prepare(
          "INSERT INTO group_members (group_id, member_type, member_id, added_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT DO NOTHING")
      .bind_all(group, type, member, store::now_text())
      .run();
  bool added = ctx.db.changes() > 0;
  // Called after the insert so that the new membership is already in the database it is given.
  access::note_admin_held(ctx.db);
  return json::object{{"group_id", group}, {"member_id", member}, {"member_type", type}, {"added", added}};
}

json::object member_remove(Context& ctx, const Params& p) {
  std::int64_t group = p.id("group_id");
  r::require_group(ctx.db, group);
  std::int64_t member = p.id("member_id");
  require_member_change(ctx, group);
  // The type is bound twice because plain placeholders each take their own value. When it is
  // absent, both rows for the id go: if user 7 and group 7 are members, removing 7 without a type
  // removes both.
  ctx.db.prepare("DELETE FROM group_members WHERE group_id = ? AND member_id = ? AND (? IS NULL OR member_type = ?)")
      .bind_all(group, member, p.opt_str("member_type"), p.opt_str("member_type"))
      .run();
  // Removing a non-member is refused, whereas adding an existing member is accepted quietly.
  if (ctx.db.changes() == 0)
    invalid(std::to_string(member) + " is not a member of group " + std::to_string(group));
  return json::object{{"group_id", group}, {"member_id", member}, {"removed", true}};
}

// Gathers the group and all groups nested in it, then selects the users who are direct members of
// any of them. Because users are picked with IN and not joined, someone who belongs to several of
// these groups appears once. Users with deleted_at set are left out, so count can be lower than
// the number of membership rows.
json::object resolve(Context& ctx, const Params& p) {
  std::int64_t group = p.id("group_id");
  r::require_group(ctx.db, group);
  auto st = ctx.db.prepare(std::string("WITH RECURSIVE g(id) AS (SELECT ?1 UNION SELECT gm.member_id FROM "
                                       "group_members gm JOIN g ON gm.group_id = g.id AND gm.member_type = 'group') "
                                       "SELECT ") +
                           r::USER_COLUMNS +
                           " FROM users u WHERE u.deleted_at IS NULL AND u.id IN (SELECT gm.member_id FROM "
                           "group_members gm JOIN g ON gm.group_id = g.id WHERE gm.member_type = 'user') ORDER BY u.id");
  st.bind(1, group);
  json::array users;
  while (st.step()) users.emplace_back(r::user_row(st));
  // Taken before the reply is built, because the initializer list is evaluated left to right and
  // users has been moved from by the time count is reached.
  std::size_t n = users.size();
  return json::object{{"group_id", group}, {"users", std::move(users)}, {"count", n}};
}

// Gives one entry per right, in RIGHT_ORDER, with its workspaces in id order. A right without
// workspace rows gets an empty array, so the key is present in every entry. The group is not
// checked here; callers do that first.
json::array rights_get(sql::Db& db, std::int64_t group) {
  auto st = db.prepare(std::string("SELECT right_name FROM group_rights WHERE group_id = ? ORDER BY ") + RIGHT_ORDER);
  st.bind(1, group);
  json::array out;
  while (st.step()) {
    std::string right = st.text(0);
    json::array ws;
    auto w = db.prepare(
        "SELECT workspace_id FROM group_right_workspaces WHERE group_id = ? AND right_name = ? ORDER BY workspace_id");
    w.bind_all(group, right);
    while (w.step()) ws.emplace_back(w.i64(0));
    out.emplace_back(json::object{{"right", right}, {"workspace_ids", std::move(ws)}});
  }
  return out;
}

// Works in two passes over the same list: the first checks every grant, the second writes. A bad
// grant anywhere is thus refused before the old rights are deleted. The list replaces what was
// there, so a right left out is withdrawn and an empty list withdraws all of them.
json::array rights_set(Context& ctx, const Params& p) {
  std::int64_t group = p.id("group_id");
  r::require_group(ctx.db, group);
  access::require(ctx, access::ADMIN, std::nullopt, "grant rights");
  std::vector<std::string> seen;
  const json::array* grants = p.list("rights");
  for (const auto& g : *grants) {
    const auto& obj = g.as_object();
    std::string right(obj.at("right").as_string());
    // A repeated right is refused and not merged, since two entries could name different
    // workspaces.
    for (auto& s : seen)
      if (s == right) invalid("right '" + right + "' is listed twice");
    seen.push_back(right);
    // Only a non-empty list counts as a limit. A missing or empty one passes for every right,
    // including those that cannot be scoped.
    if (auto w = obj.if_contains("workspace_ids"); w && w->is_array() && !w->as_array().empty()) {
      if (!scoped(right)) invalid("right '" + right + "' applies everywhere and cannot be limited to workspaces");
      for (const auto& id : w->as_array()) r::require_workspace(ctx.db, id.as_int64());
    }
  }
  ctx.db.prepare("DELETE FROM group_rights WHERE group_id = ?").bind_all(group).run();
  for (const auto& g : *grants) {
    const auto& obj = g.as_object();
    std::string right(obj.at("right").as_string());
    ctx.db.prepare("INSERT INTO group_rights (group_id, right_name) VALUES (?, ?)").bind_all(group, right).run();
    // For a right that cannot be scoped, the first pass has made sure this list is missing or
    // empty, so no workspace row is written. Repeated workspace ids collapse into one row.
    if (auto w = obj.if_contains("workspace_ids"); w && w->is_array())
      for (const auto& id : w->as_array())
        ctx.db.prepare(
                "INSERT INTO group_right_workspaces (group_id, right_name, workspace_id) VALUES (?, ?, ?) "
                "ON CONFLICT DO NOTHING")
            .bind_all(group, right, id.as_int64())
            .run();
  }
  // Runs once the new grants are in place, as in member_add.
  access::note_admin_held(ctx.db);
  // Reads the grants back, so the reply follows RIGHT_ORDER and not the order of the request.
  return rights_get(ctx.db, group);
}

}  // namespace

void register_group_methods(MethodTable& t) {
  // rights_set does not check the right's name itself, so this enumeration is the list of accepted
  // rights. A new right has to be added here, in RIGHT_ORDER if it should not sort last, and in
  // scoped() if it can be limited to workspaces.
  auto grant_param = s::object({{"right", s::enumeration({"admin", "workspace_manage", "channel_manage",
                                                          "workspace_admin", "group_manage"})},
                                {"workspace_ids", s::array(s::id()), false}});
  auto grants = r::array_of(r::grant_schema());
  t.add({"group.list", "Groups, optionally those that apply to a workspace (global ones included) or match a text.",
         {optional("workspace_id", s::id()), optional("query", s::string("text in the name or description"))},
         "groups", r::array_of(r::group_schema()),
         [](Context& c, const Params& p) -> json::value { return group_list(c, p); }});
  t.add({"group.get", "One group.", {required("id", s::id())}, "the group", r::group_schema(),
         [](Context& c, const Params& p) -> json::value { return r::group(c.db, p.id("id")); }});
  // The defaults matter because group_create reads description and workspace_ids without asking
  // has() first.
  t.add({"group.create", "Creates a group (group_manage).",
         {required("name", s::string({}, 80)), optional("description", s::with_default(s::string(), "")),
          optional("workspace_ids", s::with_default(s::array(s::id(), "empty means global"), json::array()))},
         "the new group", r::group_schema(),
         [](Context& c, const Params& p) -> json::value { return group_create(c, p); }});
  t.add({"group.update", "Changes a group (group_manage).",
         {required("id", s::id()), optional("name", s::string({}, 80)), optional("description", s::string()),
          optional("workspace_ids", s::array(s::id()))},
         "the group", r::group_schema(), [](Context& c, const Params& p) -> json::value { return group_update(c, p); }});
  t.add({"group.delete", "Deletes a group and its memberships (group_manage; admin for a group that grants rights, its own or "
         "inherited from a group containing it).",
         {required("id", s::id())}, "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return group_delete(c, p); }});
  t.add({"group.member.list", "Direct members of a group: users and groups.", {required("group_id", s::id())},
         "members", r::array_of(r::group_member_schema()),
         [](Context& c, const Params& p) -> json::value { return member_list(c, p); }});
  t.add({"group.member.add",
         "Adds a user or a group to a group (group_manage; admin for a group that grants rights, its own or "
         "inherited from a group containing it). Cycles are refused.",
         {required("group_id", s::id()), required("member_id", s::id("user or group id; digits in a string accepted")),
          optional("member_type", s::with_default(s::enumeration({"user", "group"}), "user"))},
         "the membership",
         s::object({{"group_id", s::id()},
                    {"member_id", s::id()},
                    {"member_type", s::string()},
                    {"added", s::boolean()}}),
         [](Context& c, const Params& p) -> json::value { return member_add(c, p); }});
  // member_type has no default here, unlike group.member.add, so member_remove can tell that it
  // was left out and match either type.
  t.add({"group.member.remove", "Removes a member from a group (the same rights as group.member.add).",
         {required("group_id", s::id()), required("member_id", s::id()),
          optional("member_type", s::enumeration({"user", "group"}))},
         "confirmation", s::object({{"group_id", s::id()}, {"member_id", s::id()}, {"removed", s::boolean()}}),
         [](Context& c, const Params& p) -> json::value { return member_remove(c, p); }});
  t.add({"group.members.resolve", "Every user in a group, through nested groups.", {required("group_id", s::id())},
         "the users",
         s::object({{"group_id", s::id()}, {"users", r::array_of(r::user_schema())}, {"count", s::integer()}}),
         [](Context& c, const Params& p) -> json::value { return resolve(c, p); }});
  t.add({"group.rights.get", "Rights granted to a group.", {required("group_id", s::id())}, "grants", grants,
         [](Context& c, const Params& p) -> json::value {
           // Without this check an unknown group would look like one that has no rights, as
           // rights_get would just return an empty list.
           r::require_group(c.db, p.id("group_id"));
           return rights_get(c.db, p.id("group_id"));
         }});
  t.add({"group.rights.set",
         "Replaces the rights of a group (admin right). channel_manage and workspace_admin may be limited to "
         "workspaces.",
         {required("group_id", s::id()), required("rights", s::array(std::move(grant_param)))}, "the grants now held",
         grants, [](Context& c, const Params& p) -> json::value { return rights_set(c, p); }});
}

}  // namespace olve::server
