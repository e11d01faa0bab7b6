/*
 * Turns a POST /rpc body into an answer. RpcExchange parses the body and queues its calls, and
 * run_next takes them one at a time through resolve_caller, handle_one and call_method, collecting
 * the answers as text. call_method looks the method up, decides whether the caller may use it,
 * normalises the parameters and runs the handler in a transaction. Events a handler queues in its
 * Context reach the hub only after the commit, so subscribers do not hear of a change that failed.
 * Errors travel as RpcError exceptions until handle_one turns them into error objects.
 */
#include "rpc.hpp"

#include <algorithm>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "events_hub.hpp"
#include "limits.hpp"

namespace olve::server {

void fail(int code, std::string message) { throw RpcError{code, std::move(message)}; }
void invalid(std::string message) { throw RpcError{code::INVALID_PARAMS, std::move(message)}; }
// A missing row is reported as INVALID_PARAMS, the same code as a malformed parameter, so only the
// message tells a client the two apart.
void not_found(std::string_view what, std::int64_t id) {
  throw RpcError{code::INVALID_PARAMS, std::string(what) + " " + std::to_string(id) + " not found"};
}
void forbidden(std::string message) { throw RpcError{code::FORBIDDEN, std::move(message)}; }

// ---- Params ----

bool Params::has(std::string_view name) const { return values_.contains(name); }

const json::value* Params::raw(std::string_view name) const { return values_.if_contains(name); }

// An absent, a null and a non-integer value all end in the same "missing parameter" error, because
// opt_id returns nullopt for each of them.
std::int64_t Params::id(std::string_view name) const {
  auto v = opt_id(name);
  if (!v) invalid("missing parameter '" + std::string(name) + "'");
  return *v;
}

// The id 9223372036854775808, one above the int64 maximum, comes back as -1 rather than nullopt:
// the caller did name something, and a lookup for it should fail instead of being skipped as if no
// id was given.
std::optional<std::int64_t> Params::opt_id(std::string_view name) const {
  const json::value* v = raw(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // A uint64 above the int64 range names nothing that can exist.
  if (v->is_uint64()) return -1;
  return std::nullopt;
}

// An empty result can mean absent, not a string, or really empty; opt_str keeps the last case
// apart from the others.
std::string Params::str(std::string_view name) const {
  auto v = opt_str(name);
  return v ? *v : std::string();
}

std::optional<std::string> Params::opt_str(std::string_view name) const {
  const json::value* v = raw(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool Params::flag(std::string_view name, bool fallback) const { return opt_flag(name).value_or(fallback); }

std::optional<bool> Params::opt_flag(std::string_view name) const {
  const json::value* v = raw(name);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// Elements that are not integers are skipped, so the result can be shorter than the list and its
// positions need not match. An absent parameter gives an empty vector, as an empty list does.
std::vector<std::int64_t> Params::ids(std::string_view name) const {
  std::vector<std::int64_t> out;
  if (const json::array* a = list(name))
    for (const auto& v : *a) {
      if (v.is_int64()) out.push_back(v.get_int64());
      else if (v.is_uint64()) out.push_back(-1);
    }
  return out;
}

// The pointer refers into values_ and is valid only while this Params lives.
const json::array* Params::list(std::string_view name) const {
  const json::value* v = raw(name);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// ---- Context ----

void Context::publish(std::vector<std::int64_t> recipients, json::object event) {
  // Keeps the first occurrence of each recipient, in order, and drops negative ids such as the -1
  // that Params::ids produces: {3, -1, 3, 5} becomes {3, 5}.
  std::vector<std::int64_t> unique;
  for (auto r : recipients)
    if (r >= 0 && std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  // Only queued here; call_method hands the queue to the hub, and a handler that throws takes its
  // queued events with it.
  events.push_back(PendingEvent{std::move(unique), std::move(event)});
}

// ---- MethodTable ----

void MethodTable::add(MethodEntry entry) {
  // The name is copied first because it is needed twice, as the map key and inside the entry that
  // is moved in. Adding a name again replaces the earlier entry.
  std::string name = entry.name;
  methods_.insert_or_assign(std::move(name), std::move(entry));
}

// The returned pointer stays valid while other methods are added, since map nodes do not move.
const MethodEntry* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

MethodTable build_method_table() {
  MethodTable t;
  register_user_methods(t);
  register_workspace_methods(t);
  register_channel_methods(t);
  register_message_methods(t);
  register_read_methods(t);
  register_attachment_methods(t);
  register_canvas_methods(t);
  register_document_methods(t);
  register_group_methods(t);
  register_system_methods(t);
  return t;
}

// ---- Identity ----

Caller resolve_caller(Server& server, const std::optional<std::string>& identity) {
  Caller c;
  c.dev = server.dev;
  c.identity = identity;
  if (identity && !identity->empty()) {
    // An alias match sorts before an e-mail match, and the lowest id wins among equals, so one
    // user's alias beats another user's identical e-mail. Deleted users never match. Without a
    // match user_id stays empty while identity is kept, which lets call_method tell an unknown
    // user from a missing header.
    auto st = server.db.prepare(
        "SELECT id FROM users WHERE deleted_at IS NULL AND (alias = ?1 COLLATE NOCASE OR email = ?1 COLLATE NOCASE) "
        "ORDER BY (alias = ?1 COLLATE NOCASE) DESC, id LIMIT 1");
    st.bind(1, *identity);
    if (st.step()) c.user_id = st.i64(0);
  }
  return c;
}

// ---- Calls ----

namespace {

// Brings positional and named parameters into one object keyed by name, then copies over only what
// the method declares. With declared parameters (a, b), the array [7] becomes {a: 7}, and b is
// then handled as absent. Undeclared names are dropped without an error.
json::object normalise_params(const MethodEntry& entry, json::value params) {
  json::object given;
  if (params.is_array()) {
    auto& arr = params.get_array();
    // Must come before the loop below, which indexes entry.params by the position in the array.
    if (arr.size() > entry.params.size())
      invalid("method '" + entry.name + "' takes at most " + std::to_string(entry.params.size()) + " parameters, not " +
              std::to_string(arr.size()));
    for (std::size_t i = 0; i < arr.size(); ++i) given[entry.params[i].name] = std::move(arr[i]);
  } else if (params.is_object()) {
    given = std::move(params.get_object());
  }
  json::object out;
  for (const auto& p : entry.params) {
    auto it = given.find(p.name);
    if (it == given.end() || it->value().is_null()) {
      if (p.required) invalid("missing parameter '" + p.name + "'");
      // The default is taken from the schema as it stands, without schema::check. An optional
      // parameter with no default stays out of the result, so handlers see it as absent.
      if (auto d = p.schema.find("default"); d != p.schema.end()) out[p.name] = d->value();
      continue;
    }
    json::value v = std::move(it->value());
    if (auto problem = schema::check(v, p.schema, "parameter '" + p.name + "'")) invalid(*problem);
    out[p.name] = std::move(v);
  }
  return out;
}

json::object error_object(int code, std::string_view message) {
  return json::object{{"code", code}, {"message", message}};
}

json::object response(const json::value& id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::object error_response(const json::value& id, int code, std::string_view message) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"error", error_object(code, message)}};
}

std::optional<json::object> handle_one(Server& server, const Caller& caller, json::value request) {
  if (!request.is_object()) return error_response(nullptr, code::INVALID_REQUEST, "request must be a JSON object");
  auto& obj = request.get_object();
  json::value id = nullptr;
  // Only a request without an id member is a notification; an id of null still gets an answer.
  bool notification = true;
  if (auto it = obj.find("id"); it != obj.end()) {
    notification = false;
    const auto& v = it->value();
    if (!(v.is_null() || v.is_string() || v.is_number()))
      return error_response(nullptr, code::INVALID_REQUEST, "id must be a string, a number or null");
    id = v;
  }
  // A malformed request is answered even when it has no id, with null in its place. It is counted
  // here because it never reaches call_method, which counts its own errors.
  auto reject = [&](std::string_view message) -> std::optional<json::object> {
    ++server.metrics.errors;
    return error_response(id, code::INVALID_REQUEST, message);
  };
  auto version = obj.find("jsonrpc");
  if (version == obj.end() || version->value() != "2.0") return reject("jsonrpc must be \"2.0\"");
  auto method = obj.find("method");
  if (method == obj.end() || !method->value().is_string()) return reject("method must be a string");
  json::value params = json::object();
  if (auto it = obj.find("params"); it != obj.end()) {
    if (!it->value().is_object() && !it->value().is_array()) return reject("params must be an object or an array");
    params = std::move(it->value());
  }
  try {
    // The method name is a view into request, which therefore has to live until the call returns.
    // Catching RpcError is enough here, as call_method converts the standard exceptions it meets
    // into one.
    json::value result = call_method(server, caller, method->value().get_string(), std::move(params));
    if (notification) return std::nullopt;
    return response(id, std::move(result));
  } catch (const RpcError& e) {
    if (notification) return std::nullopt;
    return error_response(id, e.code, e.message);
  }
}

}  // namespace

json::value call_method(Server& server, const Caller& caller, std::string_view method, json::value params) {
  ++server.metrics.calls;
  try {
    const MethodEntry* entry = server.methods.find(method);
    if (!entry) fail(code::METHOD_NOT_FOUND, "method '" + std::string(method) + "' not found");
    Caller effective = caller;
    // A relay is a call without X-Olve-User (the UI server's own); an identity
    // the store does not know is a person, not the UI server.
    bool relayed = !caller.identity || caller.identity->empty();
    // The dev flag is raised on the copy, for this call only. It makes trusted() true, so the
    // handler takes the user ids in the parameters at their word.
    if (entry->relay && server.trust_relays && relayed && !caller.identified()) effective.dev = true;
    if (entry->access == Access::identified && !effective.identified() && !effective.dev) {
      if (caller.identity && !caller.identity->empty())
        fail(code::UNAUTHENTICATED, "unknown user '" + *caller.identity + "': no user has that alias or e-mail");
      fail(code::UNAUTHENTICATED,
           "method '" + entry->name + "' needs an identity: the request carries no X-Olve-User header");
    }
    Params checked(normalise_params(*entry, std::move(params)));
    // The context carries the effective caller, so handlers see the raised dev flag.
    Context ctx{server, server.db, effective, {}};
    json::value result;
    {
      // The inner block ends the transaction before events are published. Parameters are checked
      // before it opens, so a bad call does not start one.
      sql::Transaction tx(server.db);
      result = entry->handler(ctx, checked);
      tx.commit();
    }
    for (auto& e : ctx.events) server.hub.publish(e.recipients, e.event);
    return result;
  } catch (const RpcError&) {
    // RpcError does not derive from std::exception, so without this clause it would leave
    // uncounted.
    ++server.metrics.errors;
    throw;
  } catch (const sql::Error& e) {
    ++server.metrics.errors;
    log::warn(LOG_TARGET, "store error", {{"method", method}, {"error", e.what()}});
    throw RpcError{code::INTERNAL_ERROR, std::string("store error: ") + e.what()};
  } catch (const std::exception& e) {
    ++server.metrics.errors;
    log::warn(LOG_TARGET, "internal error", {{"method", method}, {"error", e.what()}});
    throw RpcError{code::INTERNAL_ERROR, std::string("internal error: ") + e.what()};
  }
}

RpcExchange::RpcExchange(Server& server, std::string_view body, std::optional<std::string> identity)
    : server_(server), identity_(std::move(identity)) {
  boost::system::error_code ec;
  json::parse_options options;
  // A body nested deeper than 64 levels fails as a parse error instead of building an ever deeper
  // tree.
  options.max_depth = 64;
  json::value doc = json::parse(body, ec, {}, options);
  if (ec) {
    ++server.metrics.errors;
    // With fixed_ set, calls_ stays empty, so done() is true at once and answer() returns this
    // text.
    fixed_ = olve::json::write(error_response(nullptr, code::PARSE_ERROR, "parse error: " + ec.message()));
    return;
  }
  if (!doc.is_array()) {
    calls_.push_back(std::move(doc));
    return;
  }
  auto& batch = doc.get_array();
  if (batch.empty()) {
    ++server.metrics.errors;
    fixed_ = olve::json::write(error_response(nullptr, code::INVALID_REQUEST, "empty batch"));
    return;
  }
  if (batch.size() > limits::MAX_BATCH_CALLS) {
    ++server.metrics.errors;
    fixed_ = olve::json::write(error_response(
        nullptr, code::INVALID_REQUEST,
        "batch of " + std::to_string(batch.size()) + " calls exceeds the limit of " +
            std::to_string(limits::MAX_BATCH_CALLS) + " calls; send it in parts"));
    return;
  }
  // Set for a batch of one call too, whose answer must still be an array.
  batch_ = true;
  calls_.reserve(batch.size());
  for (auto& request : batch) calls_.push_back(std::move(request));
}

void RpcExchange::run_next() {
  if (done()) return;
  // next_ advances before the call runs, so an exchange always moves on to its end.
  json::value request = std::move(calls_[next_++]);
  std::optional<json::object> answer;
  // The size is checked before a call, not after it, so the answer can pass the limit by the
  // length of the last call that was run.
  if (batch_ && answers_.size() >= limits::MAX_BATCH_ANSWER_BYTES) {
    // Not run: the answer is full. A notification goes unanswered either way.
    const json::object* obj = request.if_object();
    const json::value* id = obj ? obj->if_contains("id") : nullptr;
    if (!id) return;
    ++server_.metrics.errors;
    answer = error_response(*id, code::LIMIT_EXCEEDED,
                            "not run: the batch's answer reached " + std::to_string(answers_.size()) +
                                " bytes (limit " + std::to_string(limits::MAX_BATCH_ANSWER_BYTES) +
                                "); send the remaining calls again");
  } else {
    answer = handle_one(server_, resolve_caller(server_, identity_), std::move(request));
  }
  if (!answer) return;
  // The first answer sees 0 and gets no comma. Notifications do not reach this line, so they leave
  // no gap in the list.
  if (answered_++) answers_.push_back(',');
  answers_ += olve::json::write(*answer);
}

std::string RpcExchange::answer() const {
  if (!fixed_.empty()) return fixed_;
  if (answered_ == 0) return {};
  if (!batch_) return answers_;
  std::string out;
  out.reserve(answers_.size() + 2);
  out.push_back('[');
  out += answers_;
  out.push_back(']');
  return out;
}

std::string handle_rpc_body(Server& server, std::string_view body, const std::optional<std::string>& identity) {
  RpcExchange exchange(server, body, identity);
  while (!exchange.done()) exchange.run_next();
  return exchange.answer();
}

// Methods appear in name order, that of the map. The "either" structure matches normalise_params,
// which accepts arrays and objects.
json::object openrpc_document(const MethodTable& table) {
  json::array methods;
  for (const auto& [name, entry] : table.all()) {
    json::array params;
    for (const auto& p : entry.params) {
      json::object param{{"name", p.name}, {"required", p.required}, {"schema", p.schema}};
      if (auto d = p.schema.find("description"); d != p.schema.end()) param["description"] = d->value();
      params.emplace_back(std::move(param));
    }
    json::object m{
        {"name", name},
        {"summary", entry.summary},
        {"description", entry.summary},
        {"params", std::move(params)},
        {"paramStructure", "either"},
        {"result", json::object{{"name", "result"}, {"description", entry.result_description}, {"schema", entry.result}}},
        {"x-requires-identity", entry.access == Access::identified},
    };
    methods.emplace_back(std::move(m));
  }
  return json::object{
      {"openrpc", "1.2.6"},
      {"info",
       json::object{{"title", "Olve Assistance backend"},
                    {"description",
                     "JSON-RPC 2.0 methods of olve_assistance_server: users, workspaces, channels, messages, threads, "
                     "reactions, pins, reads, mentions, attachments, canvases, documents, groups and rights. Calls "
                     "act as the user named by the X-Olve-User header."},
                    {"version", VERSION}}},
      {"methods", std::move(methods)},
  };
}

}  // namespace olve::server
