// Service methods: system.ping, rpc.health, system.metrics, rpc.discover.
#include <chrono>

#include "events_hub.hpp"
#include "records.hpp"
#include "rpc.hpp"
#include "schema.hpp"
#include "store.hpp"

namespace olve::server {
namespace {

namespace s = schema;

// The steady clock keeps the figure from jumping when the system time is changed. The cast drops
// the fraction, so 59.9 seconds are reported as 59.
std::int64_t uptime_secs(const Server& server) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - server.started).count();
}

// The statement text is run as it stands with nothing bound, so callers pass complete literals.
// Only the first column of the first row is used, and a query without rows yields 0.
std::int64_t count(sql::Db& db, const char* sql) {
  auto st = db.prepare(sql);
  return st.step() ? st.i64(0) : 0;
}

// Runs eight COUNT queries on each call and adds counters held in memory by the server and its
// event hub. Users and messages leave out rows marked as deleted; the other tables are counted
// whole. A key added or renamed here must also change in the name list of register_system_methods,
// from which the result schema is built.
json::object metrics(Context& ctx) {
  auto& db = ctx.db;
  const Server& srv = ctx.server;
  return json::object{
      {"workspaces", count(db, "SELECT COUNT(*) FROM workspaces")},
      {"channels", count(db, "SELECT COUNT(*) FROM channels")},
      {"users", count(db, "SELECT COUNT(*) FROM users WHERE deleted_at IS NULL")},
      {"messages", count(db, "SELECT COUNT(*) FROM messages WHERE deleted_at IS NULL")},
      {"documents", count(db, "SELECT COUNT(*) FROM documents")},
      {"groups", count(db, "SELECT COUNT(*) FROM user_groups")},
      {"canvases", count(db, "SELECT COUNT(*) FROM canvases")},
      {"attachments", count(db, "SELECT COUNT(*) FROM attachments")},
      {"uptime_secs", uptime_secs(srv)},
      {"rpc_requests", srv.metrics.requests},
      {"rpc_calls", srv.metrics.calls},
      {"rpc_errors", srv.metrics.errors},
      {"attachment_downloads", srv.metrics.attachment_downloads},
      {"events_published", srv.hub.published()},
      {"event_subscribers", srv.hub.subscriber_count()},
      {"event_subscribers_dropped", srv.hub.dropped_subscribers()},
  };
}

}  // namespace

void register_system_methods(MethodTable& t) {
  t.add({"system.ping", "Answers when the service is up.", {}, "pong",
         s::object({{"pong", s::boolean()}, {"time", s::string()}}),
         [](Context&, const Params&) -> json::value {
           return json::object{{"pong", true}, {"time", store::now_text()}};
         },
         Access::open});
  // The handler takes its answer from the running process alone and makes no database query. "ok"
  // is the only status the schema allows, so another state would need a new value there as well.
  t.add({"rpc.health", "Service health and uptime.", {}, "health",
         s::object({{"status", s::enumeration({"ok"})},
                    {"uptime_secs", s::integer({}, 0)},
                    {"service", s::string()},
                    {"version", s::string()}}),
         [](Context& c, const Params&) -> json::value {
           return json::object{{"status", "ok"},
                               {"uptime_secs", uptime_secs(c.server)},
                               {"service", "olve_assistance_server"},
                               {"version", VERSION}};
         },
         Access::open});
  // Every counter shares one schema, an integer of at least 0, so the properties are built from a
  // list of names. These must match the keys that metrics() returns.
  std::vector<s::Property> counters;
  for (const char* name : {"workspaces", "channels", "users", "messages", "documents", "groups", "canvases",
                           "attachments", "uptime_secs", "rpc_requests", "rpc_calls", "rpc_errors",
                           "attachment_downloads", "events_published", "event_subscribers",
                           "event_subscribers_dropped"})
    counters.push_back({name, s::integer({}, 0)});
  t.add({"system.metrics", "Counts of the stored records and of the service's traffic.", {}, "counters",
         s::object(std::move(counters)), [](Context& c, const Params&) -> json::value { return metrics(c); }});
  // The document is built from c.server.methods when the call arrives, not from t while methods
  // are still being added, so the order of registration doesn't decide what it lists.
  t.add({"rpc.discover", "This API's OpenRPC description, generated from the method table that serves the calls.", {},
         "OpenRPC document",
         s::object({{"openrpc", s::string()},
                    {"info", s::object({{"title", s::string()}, {"description", s::string()}, {"version", s::string()}})},
                    {"methods", s::array(s::object({{"name", s::string()},
                                                    {"params", s::array(s::any())},
                                                    {"result", s::any()}}))}}),
         [](Context& c, const Params&) -> json::value { return openrpc_document(c.server.methods); }});
}

}  // namespace olve::server
