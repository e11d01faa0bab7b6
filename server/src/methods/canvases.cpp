// Canvases: canvas.*.
#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// 512 KiB, or 524288 bytes; applied to the content on create and on update.
constexpr std::size_t MAX_CANVAS_BYTES = 512 * 1024;

// Trimming comes first, so a title of blanks becomes "Untitled canvas" instead of reaching
// clean_name empty. An update with a blank title therefore resets it to that name.
std::string canvas_title(const Params& p) {
  std::string title = r::trimmed(p.str("title"));
  if (title.empty()) return "Untitled canvas";
  return r::clean_name("title", title, 200);
}

// What the permission checks need: the workspace for membership and rights, and the creator, who
// may be absent.
struct CanvasFacts {
  std::int64_t workspace_id;
  std::optional<std::int64_t> created_by;
};

// An unknown id throws here, so callers can use the result without testing it.
CanvasFacts canvas_facts(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT workspace_id, created_by FROM canvases WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) not_found("canvas", id);
  return {st.i64(0), st.opt_i64(1)};
}

// The canvas's facts, once the caller is known to belong to its workspace.
CanvasFacts visible_canvas(Context& ctx, std::int64_t id) {
  CanvasFacts f = canvas_facts(ctx.db, id);
  access::require_workspace_member(ctx, f.workspace_id, "read canvas " + std::to_string(id));
  return f;
}

// Returns quietly when the action is allowed and throws otherwise. The creator is tested first,
// then workspace_admin for the canvas's own workspace. A canvas of user 3 can be changed by 3
// without a look at rights, by user 4 only with that right. action is the verb of the error text.
void require_canvas_owner(Context& ctx, std::int64_t id, const CanvasFacts& f, std::string_view action) {
  // Both ids must be present: a caller without a user id is not taken for the creator of a canvas
  // that has none.
  if (ctx.caller.user_id && f.created_by && *ctx.caller.user_id == *f.created_by) return;
  if (access::may(ctx, access::WORKSPACE_ADMIN, f.workspace_id)) return;
  // User 0 in the text stands for a caller without a user id.
  forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not " + std::string(action) +
            " canvas " + std::to_string(id) + ": only its creator, workspace_admin or the admin right may");
}

json::array canvas_list(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  access::require_workspace_member(ctx, ws, "list the canvases of workspace " + std::to_string(ws));
  // The id breaks ties between canvases updated at the same time, so their order stays the same
  // from call to call.
  auto st = ctx.db.prepare("SELECT id FROM canvases WHERE workspace_id = ? ORDER BY updated_at DESC, id DESC");
  st.bind(1, ws);
  // The ids are collected first; r::canvas then reads each record from the database while this
  // statement is already done.
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.i64(0));
  json::array out;
  for (auto id : ids) out.emplace_back(r::canvas(ctx.db, id));
  return out;
}

json::object canvas_create(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  // The creator may come out empty, and the canvas is then stored without one.
  auto creator = access::acting_user(ctx, p, "created_by");
  access::require_workspace_member(ctx, ws, "create canvases in workspace " + std::to_string(ws));
  std::string content = p.str("content");
  r::check_text("content", content, MAX_CANVAS_BYTES);
  // One time for both columns, so a canvas that was not changed since has created_at equal to
  // updated_at.
  std::string now = store::now_text();
  ctx.db.prepare(
          "INSERT INTO canvases (workspace_id, title, content, created_by, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?)")
      .bind_all(ws, canvas_title(p), content, creator, now, now)
      .run();
  return r::canvas(ctx.db, ctx.db.last_insert_id());
}

json::object canvas_update(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  // canvas_facts throws for an unknown id before the owner check begins.
  require_canvas_owner(ctx, id, canvas_facts(ctx.db, id), "change");
  std::string now = store::now_text();
  // has() tells a field left out from an empty one: without "content" the text stays, with an
  // empty content it is cleared. If neither field is given, nothing is written and updated_at
  // stays as it was.
  if (p.has("title"))
    ctx.db.prepare("UPDATE canvases SET title = ?, updated_at = ? WHERE id = ?").bind_all(canvas_title(p), now, id).run();
  if (p.has("content")) {
    std::string content = p.str("content");
    r::check_text("content", content, MAX_CANVAS_BYTES);
    ctx.db.prepare("UPDATE canvases SET content = ?, updated_at = ? WHERE id = ?").bind_all(content, now, id).run();
  }
  // Read back after the writes, so the answer shows the stored state.
  return r::canvas(ctx.db, id);
}

// Stricter than canvas_update: workspace_admin alone does not suffice, only the creator or the
// admin right.
json::object canvas_delete(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  auto f = canvas_facts(ctx.db, id);
  bool own = ctx.caller.user_id && f.created_by && *ctx.caller.user_id == *f.created_by;
  if (!own && !access::is_admin(ctx))
    forbidden("only the creator of canvas " + std::to_string(id) + " may delete it");
  // By now the canvas is known to exist, so "deleted" is not reported for an unknown id.
  ctx.db.prepare("DELETE FROM canvases WHERE id = ?").bind_all(id).run();
  return json::object{{"deleted", true}, {"id", id}};
}

// Applies the same membership check as canvas.get, then copies four fields out of the full record,
// so the content stays out of the card.
json::object canvas_preview(Context& ctx, const Params& p) {
  visible_canvas(ctx, p.id("id"));
  json::object c = r::canvas(ctx.db, p.id("id"));
  return json::object{{"id", c["id"]},
                      {"title", c["title"]},
                      {"creator_name", c["creator_name"]},
                      {"updated_at", c["updated_at"]}};
}

}  // namespace

// Ties each method name to its parameters, result schema and handler.
void register_canvas_methods(MethodTable& t) {
  t.add({"canvas.list", "Canvases of a workspace, most recently updated first.", {required("workspace_id", s::id())},
         "canvases", r::array_of(r::canvas_schema()),
         [](Context& c, const Params& p) -> json::value { return canvas_list(c, p); }});
  t.add({"canvas.get", "One canvas with its content.", {required("id", s::id())}, "the canvas", r::canvas_schema(),
         [](Context& c, const Params& p) -> json::value {
           // Called for its checks only: it throws for an unknown canvas or a caller outside the
           // workspace, and the facts it returns are not needed.
           visible_canvas(c, p.id("id"));
           return r::canvas(c.db, p.id("id"));
         }});
  t.add({"canvas.create", "Creates a canvas.",
         {required("workspace_id", s::id()),
          optional("title", s::with_default(s::string({}, 200), "Untitled canvas")),
          optional("created_by", s::id("creator; defaults to the caller")),
          optional("content", s::with_default(s::string(), ""))},
         "the new canvas", r::canvas_schema(),
         [](Context& c, const Params& p) -> json::value { return canvas_create(c, p); }});
  t.add({"canvas.update", "Changes a canvas's title or content (its creator, workspace_admin or the admin right).",
         {required("id", s::id()), optional("title", s::string({}, 200)), optional("content", s::string())},
         "the canvas", r::canvas_schema(), [](Context& c, const Params& p) -> json::value { return canvas_update(c, p); }});
  t.add({"canvas.delete", "Deletes a canvas (its creator, or the admin right).", {required("id", s::id())},
         "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return canvas_delete(c, p); }});
  t.add({"canvas.get_preview", "Title, creator and update time of a canvas, for cards in messages.",
         {required("id", s::id())}, "the preview",
         s::object({{"id", s::id()},
                    {"title", s::string()},
                    {"creator_name", s::nullable(s::string())},
                    {"updated_at", s::string("UTC, without zone")}}),
         [](Context& c, const Params& p) -> json::value { return canvas_preview(c, p); }});
}

}  // namespace olve::server
