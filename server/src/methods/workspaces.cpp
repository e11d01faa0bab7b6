// Workspaces: workspace.*.
#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Serves the workspace.* calls: each handler checks the caller, runs its SQL through ctx.db and
// answers with records built by the r:: helpers. Updating and deleting first confirm that the row
// exists, then pass through the check below, which accepts the workspace's creator, then a holder
// of WORKSPACE_ADMIN for that id, and otherwise leaves the verdict to access::require on
// WORKSPACE_MANAGE with no workspace given. Listing filters inside its query instead, and reading
// one workspace asks for membership. The handlers are private to this namespace and are reached
// through the table filled at the end.
void require_manage_workspace(Context& ctx, std::int64_t id, std::string_view action) {
  if (ctx.caller.user_id) {
    auto st = ctx.db.prepare("SELECT 1 FROM workspaces WHERE id = ? AND created_by = ?");
    st.bind_all(id, *ctx.caller.user_id);
    if (st.step()) return;
  }
  if (access::may(ctx, access::WORKSPACE_ADMIN, id)) return;
  access::require(ctx, access::WORKSPACE_MANAGE, std::nullopt, std::string(action) + " workspace " + std::to_string(id));
}

json::array workspace_list(Context& ctx, const Params&) {
  json::array out;
  // A caller without a user id sees every workspace, just like an admin.
  bool all = !ctx.caller.user_id || access::is_admin(ctx);
  auto st = ctx.db.prepare(
      "SELECT w.id FROM workspaces w WHERE ?1 OR w.created_by = ?2 OR EXISTS (SELECT 1 FROM workspace_members wm "
      "WHERE wm.workspace_id = w.id AND wm.user_id = ?2) ORDER BY w.id");
  // ?2 appears twice in the query but is bound once. The -1 stands in for a missing user id; in
  // that case ?1 is already true, so the creator and membership tests do not decide anything.
  st.bind_all(all, ctx.caller.user_id.value_or(-1));
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.i64(0));
  // The ids are collected before any record is built, so the list query has finished stepping when
  // r::workspace runs its own lookups. The order by id carries over to the answer.
  for (auto id : ids) out.emplace_back(r::workspace(ctx.db, id));
  return out;
}

json::object workspace_create(Context& ctx, const Params& p) {
  // The creator may be empty; the workspace is then stored without one and gets no owner
  // membership below.
  auto creator = access::acting_user(ctx, p, "created_by");
  std::string name = r::clean_name("name", p.str("name"));
  std::string description = r::trimmed(p.str("description"));
  r::check_text("description", description, 4000);
  auto st = ctx.db.prepare("INSERT INTO workspaces (name, description, created_by, created_at) VALUES (?, ?, ?, ?)");
  st.bind_all(name, description, creator, store::now_text()).run();
  // Must be read before join_workspace, whose own insert could replace the last id.
  std::int64_t id = ctx.db.last_insert_id();
  if (creator) r::join_workspace(ctx.db, id, *creator, "owner");
  return r::workspace(ctx.db, id);
}

json::object workspace_update(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  // Checked ahead of the permission, so an unknown id gives the "not found" error rather than a
  // refusal.
  r::require_workspace(ctx.db, id);
  require_manage_workspace(ctx, id, "change");
  // Taken once, so a call that changes both name and description stamps them with the same
  // updated_at. A call with neither field writes nothing and leaves updated_at as it was.
  std::string now = store::now_text();
  if (p.has("name"))
    ctx.db.prepare("UPDATE workspaces SET name = ?, updated_at = ? WHERE id = ?")
        .bind_all(r::clean_name("name", p.str("name")), now, id)
        .run();
  if (p.has("description")) {
    std::string d = r::trimmed(p.str("description"));
    r::check_text("description", d, 4000);
    ctx.db.prepare("UPDATE workspaces SET description = ?, updated_at = ? WHERE id = ?").bind_all(d, now, id).run();
  }
  return r::workspace(ctx.db, id);
}

json::object workspace_delete(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  r::require_workspace(ctx.db, id);
  require_manage_workspace(ctx, id, "delete");
  // The channel ids and their members are looked up while the workspace still exists, because the
  // DELETE below takes away the rows that tell who has to be notified.
  auto st = ctx.db.prepare("SELECT id FROM channels WHERE workspace_id = ? ORDER BY id");
  st.bind(1, id);
  std::vector<std::int64_t> channels;
  while (st.step()) channels.push_back(st.i64(0));
  for (auto ch : channels)
    ctx.publish(r::channel_members(ctx.db, ch), json::object{{"type", "channel.removed"}, {"channel_id", ch}});
  ctx.db.prepare("DELETE FROM workspaces WHERE id = ?").bind_all(id).run();
  return json::object{{"deleted", true}, {"id", id}};
}

}  // namespace

// Each entry pairs a method's parameters and result schema with a captureless lambda that converts
// the handler's object or array to json::value.
void register_workspace_methods(MethodTable& t) {
  t.add({"workspace.list",
         "Workspaces the caller belongs to (every workspace for the admin right or in development mode).", {},
         "workspaces", r::array_of(r::workspace_schema()),
         [](Context& c, const Params& p) -> json::value { return workspace_list(c, p); }});
  t.add({"workspace.get", "One workspace.", {required("id", s::id())}, "the workspace", r::workspace_schema(),
         [](Context& c, const Params& p) -> json::value {
           // Loading the record first makes a missing workspace fail as "not found" before
           // membership is considered; the record is returned only once that check has passed.
           auto ws = r::workspace(c.db, p.id("id"));
           access::require_workspace_member(c, p.id("id"), "read workspace " + std::to_string(p.id("id")));
           return ws;
         }});
  t.add({"workspace.create", "Creates a workspace; its creator becomes its owner.",
         {required("name", s::string("workspace name", 80)),
          optional("description", s::with_default(s::string(), "")),
          optional("created_by", s::id("creator; defaults to the caller"))},
         "the new workspace", r::workspace_schema(),
         [](Context& c, const Params& p) -> json::value { return workspace_create(c, p); }});
  t.add({"workspace.update", "Renames or redescribes a workspace (its creator, workspace_manage or workspace_admin).",
         {required("id", s::id()), optional("name", s::string("workspace name", 80)),
          optional("description", s::string())},
         "the updated workspace", r::workspace_schema(),
         [](Context& c, const Params& p) -> json::value { return workspace_update(c, p); }});
  t.add({"workspace.delete",
         "Deletes a workspace with its channels, messages, canvases and documents; members of each channel receive "
         "channel.removed.",
         {required("id", s::id())}, "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return workspace_delete(c, p); }});
}

}  // namespace olve::server
