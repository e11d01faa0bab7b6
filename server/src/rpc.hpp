// The JSON-RPC core: error values, the caller, the per-call context, the
// method table and the dispatcher that runs a request or batch against it.
#pragma once

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory.hpp"
#include "schema.hpp"
#include "sqlite.hpp"

namespace olve::server {

namespace json = boost::json;

inline constexpr std::string_view LOG_TARGET = "olve_assistance_server";
inline constexpr std::string_view VERSION = "0.1.0";

namespace code {
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
// Application errors: the caller could not be identified, or may not do this.
inline constexpr int UNAUTHENTICATED = -32001;
inline constexpr int FORBIDDEN = -32003;
// A call of a batch left unrun because the batch's answer reached its budget.
inline constexpr int LIMIT_EXCEEDED = -32005;
}  // namespace code

// Thrown by method handlers; becomes the call's error object.
struct RpcError {
  int code;
  std::string message;
};

[[noreturn]] void fail(int code, std::string message);
[[noreturn]] void invalid(std::string message);                    // INVALID_PARAMS
[[noreturn]] void not_found(std::string_view what, std::int64_t id);  // "channel 12 not found"
[[noreturn]] void forbidden(std::string message);                  // FORBIDDEN

// Who is calling. An identity is the X-Olve-User header; it resolves to the
// user whose alias or e-mail equals it.
struct Caller {
  std::optional<std::string> identity;
  std::optional<std::int64_t> user_id;
  bool dev = false;
  bool identified() const { return user_id.has_value(); }
  // Development mode without identity: the user ids in the parameters are
  // taken at their word.
  bool trusted() const { return dev && !user_id; }
};

class EventsHub;
class MethodTable;

struct Metrics {
  std::uint64_t requests = 0;  // HTTP requests on rpc.sock
  std::uint64_t calls = 0;     // JSON-RPC calls, batch members counted one by one
  std::uint64_t errors = 0;    // calls answered with an error
  std::uint64_t attachment_downloads = 0;
};

struct Server {
  sql::Db& db;
  EventsHub& hub;
  const MethodTable& methods;
  bool dev = false;
  bool trust_relays = false;
  // Origins besides the proxy's own host that may POST /rpc from a browser (--allow-origin).
  std::vector<std::string> allowed_origins;
  // Users of the front proxy's directory (--user-directory).
  std::vector<DirectoryUser> directory;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Metrics metrics;
};

struct PendingEvent {
  std::vector<std::int64_t> recipients;
  json::object event;
};

// The parameters of one call after checking: every declared parameter has
// the declared type (defaults filled in, null treated as absent).
class Params {
 public:
  explicit Params(json::object values) : values_(std::move(values)) {}
  bool has(std::string_view name) const;
  const json::value* raw(std::string_view name) const;
  std::int64_t id(std::string_view name) const;
  std::optional<std::int64_t> opt_id(std::string_view name) const;
  std::string str(std::string_view name) const;
  std::optional<std::string> opt_str(std::string_view name) const;
  bool flag(std::string_view name, bool fallback = false) const;
  std::optional<bool> opt_flag(std::string_view name) const;
  std::vector<std::int64_t> ids(std::string_view name) const;
  const json::array* list(std::string_view name) const;
  const json::object& values() const { return values_; }

 private:
  json::object values_;
};

struct Context {
  Server& server;
  sql::Db& db;
  Caller caller;
  std::vector<PendingEvent> events;

  // Queues an event; it goes out on events.sock once the call has committed.
  void publish(std::vector<std::int64_t> recipients, json::object event);
};

using Handler = std::function<json::value(Context&, const Params&)>;

enum class Access { open, identified };

struct ParamEntry {
  std::string name;
  json::object schema;  // carries the description
  bool required = true;
};

inline ParamEntry required(std::string name, json::object schema) { return {std::move(name), std::move(schema), true}; }
inline ParamEntry optional(std::string name, json::object schema) { return {std::move(name), std::move(schema), false}; }

struct MethodEntry {
  std::string name;
  std::string summary;
  std::vector<ParamEntry> params;
  std::string result_description;
  json::object result;  // schema of the result
  Handler handler;
  Access access = Access::identified;
  // A call the UI server makes on a user's behalf without an identity header
  // (the user travels in caller_id); accepted without identity when the
  // server trusts those relays.
  bool relay = false;
};

class MethodTable {
 public:
  void add(MethodEntry entry);
  const MethodEntry* find(std::string_view name) const;
  const std::map<std::string, MethodEntry, std::less<>>& all() const { return methods_; }

 private:
  std::map<std::string, MethodEntry, std::less<>> methods_;
};

// Resolves the X-Olve-User value against the store.
Caller resolve_caller(Server& server, const std::optional<std::string>& identity);

// Runs one call with a caller already resolved, inside a transaction of its
// own; the events it queued are published after the commit. Returns the
// result or throws RpcError.
json::value call_method(Server& server, const Caller& caller, std::string_view method, json::value params);

// One POST /rpc body (request or batch), worked through one call at a time
// so that the listener can let other connections run between the calls of
// a batch. Each call resolves the caller afresh.
class RpcExchange {
 public:
  RpcExchange(Server& server, std::string_view body, std::optional<std::string> identity);
  bool done() const { return next_ >= calls_.size(); }
  void run_next();
  // The response body, empty when nothing is to be answered (notifications only).
  std::string answer() const;

 private:
  Server& server_;
  std::optional<std::string> identity_;
  bool batch_ = false;
  std::vector<json::value> calls_;
  std::size_t next_ = 0;
  std::string answers_;  // the batch's answers so far, comma-separated
  std::size_t answered_ = 0;
  std::string fixed_;  // an answer decided before any call ran (parse error, refused batch)
};

// Runs a whole POST /rpc body at once (RpcExchange without pauses).
std::string handle_rpc_body(Server& server, std::string_view body, const std::optional<std::string>& identity);

// Builds the OpenRPC description of the table.
json::object openrpc_document(const MethodTable& table);

// Every method of the service, by group.
void register_user_methods(MethodTable& table);
void register_workspace_methods(MethodTable& table);
void register_channel_methods(MethodTable& table);
void register_message_methods(MethodTable& table);
void register_read_methods(MethodTable& table);
void register_attachment_methods(MethodTable& table);
void register_canvas_methods(MethodTable& table);
void register_document_methods(MethodTable& table);
void register_group_methods(MethodTable& table);
void register_system_methods(MethodTable& table);
MethodTable build_method_table();

}  // namespace olve::server
