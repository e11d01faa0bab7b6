// Documents: document.*.
#include "access.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;
namespace r = records;

// Serves the document.* calls on the documents table. The registration function binds each call
// name and its parameter schema to a handler. Reading and creating require workspace membership,
// while changing and deleting go through require_author. Handlers that return a document fetch it
// again by id through r::document, so the reply shows the stored row and not the request. The
// limit here is 524288 bytes and applies to content on both create and update.
constexpr std::size_t MAX_DOCUMENT_BYTES = 512 * 1024;

// What the access checks need to know about a document. created_by is empty when the column is
// NULL, and then nobody passes require_author as the author.
struct DocumentFacts {
  std::int64_t workspace_id;
  std::optional<std::int64_t> created_by;
};

DocumentFacts document_facts(sql::Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT workspace_id, created_by FROM documents WHERE id = ?");
  st.bind(1, id);
  // Control must not come back from not_found, because the return below reads columns of the
  // current row.
  if (!st.step()) not_found("document", id);
  return {st.i64(0), st.opt_i64(1)};
}

void require_author(Context& ctx, std::int64_t id, const DocumentFacts& f, std::string_view action) {
  // Both optionals are tested before the values are compared: a caller without a user id and a
  // document without an author would otherwise count as a match, since two empty optionals are
  // equal. Such a caller falls through to the workspace_admin test.
  if (ctx.caller.user_id && f.created_by && *ctx.caller.user_id == *f.created_by) return;
  if (access::may(ctx, access::WORKSPACE_ADMIN, f.workspace_id)) return;
  forbidden("user " + std::to_string(ctx.caller.user_id.value_or(0)) + " may not " + std::string(action) +
            " document " + std::to_string(id) + ": only its author or workspace_admin may");
}

json::array document_list(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  access::require_workspace_member(ctx, ws, "list the documents of workspace " + std::to_string(ws));
  auto st = ctx.db.prepare("SELECT id FROM documents WHERE workspace_id = ? ORDER BY id");
  st.bind(1, ws);
  // The ids are read to the end first, so the scan is over before r::document runs its own lookup
  // for each one.
  std::vector<std::int64_t> ids;
  while (st.step()) ids.push_back(st.i64(0));
  json::array out;
  for (auto id : ids) out.emplace_back(r::document(ctx.db, id, p.flag("include_content")));
  return out;
}

json::object document_create(Context& ctx, const Params& p) {
  std::int64_t ws = p.id("workspace_id");
  r::require_workspace(ctx.db, ws);
  // This value ends up in created_by, which require_author later compares with the caller.
  auto author = access::acting_user(ctx, p, "created_by");
  access::require_workspace_member(ctx, ws, "create documents in workspace " + std::to_string(ws));
  std::string title = r::clean_name("title", p.str("title"), 200);
  std::string content = p.str("content");
  r::check_text("content", content, MAX_DOCUMENT_BYTES);
  ctx.db.prepare("INSERT INTO documents (workspace_id, title, content, created_by, created_at) VALUES (?, ?, ?, ?, ?)")
      .bind_all(ws, title, content, author, store::now_text())
      .run();
  // The new id has to be read before anything else is inserted on this connection.
  return r::document(ctx.db, ctx.db.last_insert_id(), true);
}

json::object document_update(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  require_author(ctx, id, document_facts(ctx.db, id), "change");
  // One timestamp serves both updates, so changing title and text together leaves a single
  // updated_at. With neither given, nothing is written and the current document is returned.
  std::string now = store::now_text();
  if (p.has("title"))
    ctx.db.prepare("UPDATE documents SET title = ?, updated_at = ? WHERE id = ?")
        .bind_all(r::clean_name("title", p.str("title"), 200), now, id)
        .run();
  if (p.has("content")) {
    std::string content = p.str("content");
    r::check_text("content", content, MAX_DOCUMENT_BYTES);
    ctx.db.prepare("UPDATE documents SET content = ?, updated_at = ? WHERE id = ?").bind_all(content, now, id).run();
  }
  return r::document(ctx.db, id, true);
}

json::object document_delete(Context& ctx, const Params& p) {
  std::int64_t id = p.id("id");
  // Loading the facts first also makes an unknown id end in not_found; the DELETE alone would
  // match no row and still report deleted.
  require_author(ctx, id, document_facts(ctx.db, id), "delete");
  ctx.db.prepare("DELETE FROM documents WHERE id = ?").bind_all(id).run();
  return json::object{{"deleted", true}, {"id", id}};
}

}  // namespace

void register_document_methods(MethodTable& t) {
  t.add({"document.list", "Documents of a workspace.",
         {required("workspace_id", s::id()), optional("include_content", s::with_default(s::boolean(), false))},
         "documents", r::array_of(r::document_schema()),
         [](Context& c, const Params& p) -> json::value { return document_list(c, p); }});
  t.add({"document.get", "One document; its Markdown text when include_content is true.",
         {required("id", s::id()), optional("include_content", s::with_default(s::boolean(), false))}, "the document",
         r::document_schema(),
         [](Context& c, const Params& p) -> json::value {
           // The workspace to check comes from the stored row, since the request names only the
           // document.
           auto f = document_facts(c.db, p.id("id"));
           access::require_workspace_member(c, f.workspace_id, "read document " + std::to_string(p.id("id")));
           return r::document(c.db, p.id("id"), p.flag("include_content"));
         }});
  t.add({"document.create", "Creates a document.",
         {required("workspace_id", s::id()), required("title", s::string({}, 200)),
          optional("content", s::with_default(s::string("Markdown"), "")),
          optional("created_by", s::id("author; defaults to the caller"))},
         "the new document", r::document_schema(),
         [](Context& c, const Params& p) -> json::value { return document_create(c, p); }});
  // Neither field has a default, unlike content in document.create, because document_update uses
  // has() to tell an absent field from one given as empty.
  t.add({"document.update", "Changes a document's title or text (its author, or workspace_admin).",
         {required("id", s::id()), optional("title", s::string({}, 200)), optional("content", s::string())},
         "the document", r::document_schema(),
         [](Context& c, const Params& p) -> json::value { return document_update(c, p); }});
  t.add({"document.delete", "Deletes a document (its author, or workspace_admin).", {required("id", s::id())},
         "confirmation", r::deleted_schema(),
         [](Context& c, const Params& p) -> json::value { return document_delete(c, p); }});
}

}  // namespace olve::server
