#include "routes/user_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <deque>

#include "auth.hpp"
#include "backend/rpc_client.hpp"
#include "log.hpp"
#include "routes/extract.hpp"
#include "text.hpp"

namespace asio = boost::asio;

namespace olve::routes {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

using Frame = std::shared_ptr<const std::string>;

// Form-urlencoded component: "+" is a space, %XX escapes decoded.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return utf8_lossy(percent_decode(plus));
}

std::string int_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  return "number too large to fit in target type";
}

// The bounded queue between the producers (live forwarder, heartbeat) and
// the writer. Everything runs on the connection's executor, so a timer
// cancelled by the other side serves as the wake-up signal.
class Outbound {
 public:
  explicit Outbound(const asio::any_io_executor& ex) : has_items_(ex), has_room_(ex) {}

  asio::awaitable<bool> put(Frame frame) {
    while (items_.size() >= OUTBOUND_QUEUE_CAPACITY && !closed_) {
      has_room_.expires_at(asio::steady_timer::time_point::max());
      co_await has_room_.async_wait(use_nothrow);
      co_await asio::this_coro::executor;  // a cancelled activity stops here
    }
    if (closed_) co_return false;
    items_.push_back(std::move(frame));
    has_items_.cancel();
    co_return true;
  }

  // Takes every queued frame; empty when nothing is queued. The writer then
  // waits on items_signal() itself, so an idle connection holds no extra
  // coroutine frame here.
  void take_all(std::vector<Frame>& out) {
    out.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    has_room_.cancel();
  }
  asio::steady_timer& items_signal() { return has_items_; }

  void notify() { has_items_.cancel(); }
  void close() {
    closed_ = true;
    has_room_.cancel();
  }

 private:
  std::deque<Frame> items_;
  asio::steady_timer has_items_, has_room_;
  bool closed_ = false;
};

Frame ping_frame() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return std::make_shared<const std::string>("{\"ts\":" + std::to_string(ms) + ",\"type\":\"ping\"}");
}

asio::awaitable<void> mark_presence(std::uint64_t user_id, bool online) {
  boost::json::object params;
  params["caller_id"] = user_id;
  params["online"] = online;
  params["user_id"] = user_id;
  co_await backend::rpc_call("presence.mark_connection", std::move(params), std::nullopt);
}

struct Activities {
  http::ws::Connection& ws;
  sessions::Receiver& receiver;
  Outbound& outbound;
  std::uint64_t user_id;
  Heartbeat heartbeat;
  bool alive = true;

  asio::awaitable<void> live_forwarder() {
    while (true) {
      auto got = receiver.take_or_arm();
      if (!got) {
        // Woken by a send; after a cancellation the next wait throws.
        co_await receiver.wake_timer().async_wait(use_nothrow);
        continue;
      }
      // Take whatever else is ready too, so the writer finds several frames
      // queued and sends them with one system call.
      while (got) {
        if (std::holds_alternative<sessions::Closed>(*got)) co_return;
        if (auto* event = std::get_if<events::SeqEvent>(&*got))
          if (!co_await outbound.put(event->frame)) co_return;
        // a lag notice: the skipped events are gone; go on with the next one
        got = receiver.try_receive();
      }
    }
  }

  asio::awaitable<void> heartbeat_loop() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    while (true) {
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(heartbeat.interval);
      timer.expires_at(next);
      co_await timer.async_wait(use_nothrow);
      co_await asio::this_coro::executor;
      alive = false;
      if (!co_await outbound.put(ping_frame())) co_return;
      timer.expires_after(heartbeat.grace);
      co_await timer.async_wait(use_nothrow);
      co_await asio::this_coro::executor;
      if (!alive) {
        log::info(log::ROUTES, "WS heartbeat timeout \xE2\x80\x94 closing socket",
                  {{"user_id", std::to_string(user_id)}});
        co_return;
      }
    }
  }

  asio::awaitable<void> writer() {
    std::vector<Frame> batch;
    while (true) {
      outbound.take_all(batch);
      if (batch.empty() && !ws.has_control()) {
        auto& signal = outbound.items_signal();
        signal.expires_at(asio::steady_timer::time_point::max());
        co_await signal.async_wait(use_nothrow);
        continue;
      }
      if (!co_await ws.write_texts(batch)) co_return;
      batch.clear();
    }
  }

  asio::awaitable<void> reader() {
    while (true) {
      if (!ws.has_buffered()) {
        // Idle: wait for bytes without the frame reader's own state.
        auto [ec] = co_await ws.socket().async_wait(http::ws::Socket::wait_read, use_nothrow);
        if (ec) co_return;
      }
      auto message = co_await ws.read();
      if (!message || message->kind == http::ws::Opcode::close) co_return;
      if (message->kind == http::ws::Opcode::ping) {
        outbound.notify();  // the writer sends the pong
        continue;
      }
      if (message->kind != http::ws::Opcode::text) continue;
      boost::system::error_code ec;
      auto doc = boost::json::parse(message->data, ec);
      if (!ec && doc.is_object()) {
        const auto* type = doc.get_object().if_contains("type");
        if (type && type->is_string() && type->get_string() == "pong") {
          alive = true;
          continue;
        }
      }
      co_await handle_inbound(std::move(message->data), user_id);
    }
  }
};

}  // namespace

std::variant<std::optional<std::uint64_t>, http::Response> resume_query(std::string_view query) {
  std::optional<std::uint64_t> resume;
  bool seen = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key != "resume_from") continue;
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::string error;
    if (seen) {
      error = "duplicate field `resume_from`";
    } else if (auto n = parse_u64(value)) {
      resume = *n;
    } else {
      error = int_error(value);
    }
    if (!error.empty()) return http::Response::text(400, "Failed to deserialize query string: " + error);
    seen = true;
  }
  return resume;
}

asio::awaitable<http::Response> user_ws_handler(http::Request& req, std::shared_ptr<AppState> state) {
  auto user_id_or = path_u64(req, "user_id");
  if (auto* rejection = std::get_if<http::Response>(&user_id_or)) co_return std::move(*rejection);
  std::uint64_t user_id = std::get<std::uint64_t>(user_id_or);
  auto resume_or = resume_query(req.query());
  if (auto* rejection = std::get_if<http::Response>(&resume_or)) co_return std::move(*rejection);
  std::optional<std::uint64_t> resume_from = std::get<std::optional<std::uint64_t>>(resume_or);

  // The opening handshake, checked before any identity work.
  if (req.method != "GET") co_return http::Response::text(405, "Request method must be `GET`");
  const std::string* connection = req.headers.find("connection");
  std::string lowered = connection ? *connection : std::string();
  for (char& c : lowered) c = ascii_lower(c);
  if (lowered.find("upgrade") == std::string::npos)
    co_return http::Response::text(400, "Connection header did not include 'upgrade'");
  const std::string* upgrade = req.headers.find("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket"))
    co_return http::Response::text(400, "`Upgrade` header did not include 'websocket'");
  const std::string* key = req.headers.find("sec-websocket-key");
  if (!key) co_return http::Response::text(400, "`Sec-WebSocket-Key` header missing");
  const std::string* version = req.headers.find("sec-websocket-version");
  if (!version || *version != "13")
    co_return http::Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!req.upgradable)
    co_return http::Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");

  // Admission: development mode excuses a missing or unresolvable identity,
  // never one that names another user.
  bool dev = auth::dev_mode();
  if (!req.olve_user) {
    if (!dev) co_return http::Response::text(403, "authentication required");
  } else {
    const std::string& identity = *req.olve_user;
    auto result = co_await backend::rpc_call("user.me", boost::json::object{}, identity);
    std::optional<std::uint64_t> resolved;
    if (result && result->is_object()) {
      const auto* user = result->get_object().if_contains("user");
      if (user && user->is_object()) {
        const auto* id = user->get_object().if_contains("id");
        if (id && id->is_uint64()) resolved = id->get_uint64();
        if (id && id->is_int64() && id->get_int64() >= 0) resolved = static_cast<std::uint64_t>(id->get_int64());
      }
    }
    if (!resolved && !dev) {
      log::warn(log::ROUTES, "User WS rejected: cannot resolve identity for user=" + identity);
      co_return http::Response::text(403, "cannot resolve identity");
    }
    if (resolved && *resolved != user_id) {
      log::warn(log::ROUTES, "User WS rejected: identity mismatch (path user_id=" + std::to_string(user_id) +
                                 ", olve_user=" + identity + ")");
      co_return http::Response::text(403, "user_id mismatch");
    }
  }

  http::Response resp;
  resp.status = 101;
  resp.headers.push_back({"connection", "upgrade"});
  resp.headers.push_back({"upgrade", "websocket"});
  resp.headers.push_back({"sec-websocket-accept", http::ws::accept_key(*key)});
  resp.on_upgrade = [state, user_id, resume_from](http::UpgradedConnection upgraded) {
    auto ex = upgraded.socket.get_executor();
    asio::co_spawn(ex, handle_user_ws(http::ws::Connection(std::move(upgraded)), state, user_id, resume_from),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& err) {
                       log::error(log::ROUTES, "user WebSocket failed", {{"error", err.what()}});
                     }
                   });
  };
  co_return resp;
}

asio::awaitable<void> handle_user_ws(http::ws::Connection ws, std::shared_ptr<AppState> state, std::uint64_t user_id,
                                     std::optional<std::uint64_t> resume_from, Heartbeat heartbeat) {
  auto ex = co_await asio::this_coro::executor;
  log::debug(log::ROUTES, "user WebSocket opened", {{"user_id", std::to_string(user_id)}});
  auto attached = state->sessions->attach_session(user_id, ex);
  state->active_ws_connections.fetch_add(1);
  if (attached.created) co_await mark_presence(user_id, true);

  bool replay_ok = true;
  if (resume_from) {
    auto replay = attached.session->replay_since(*resume_from);
    if (auto* reason = std::get_if<std::string>(&replay)) {
      co_await ws.write_text("{\"reason\":\"" + *reason + "\",\"type\":\"resume.failed\"}");
    } else {
      for (const auto& event : std::get<std::vector<events::SeqEvent>>(replay)) {
        std::vector<Frame> one{event.frame};
        if (!co_await ws.write_texts(one)) {
          replay_ok = false;
          break;
        }
      }
    }
  }

  if (replay_ok) {
    Outbound outbound(ex);
    Activities act{ws, *attached.receiver, outbound, user_id, heartbeat};
    // The first activity to finish ends the main phase; the others are
    // cancelled where they stand. One group of four keeps the per-connection
    // state smaller than nested pairs would.
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, act.live_forwarder(), asio::deferred),
        asio::co_spawn(ex, act.heartbeat_loop(), asio::deferred),
        asio::co_spawn(ex, act.writer(), asio::deferred), asio::co_spawn(ex, act.reader(), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    outbound.close();
  }

  // Teardown.
  log::debug(log::ROUTES, "user WebSocket closing", {{"user_id", std::to_string(user_id)}});
  ws.close();
  attached.receiver.reset();
  state->active_ws_connections.fetch_sub(1);
  attached.session.reset();
  if (state->sessions->release_session(user_id)) co_await mark_presence(user_id, false);
}

asio::awaitable<void> handle_inbound(std::string text, std::uint64_t user_id) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) co_return;
  const auto& obj = doc.get_object();
  std::string kind_text;
  if (const auto* t = obj.if_contains("type"); t && t->is_string()) kind_text = std::string(t->get_string());
  const auto* c = obj.if_contains("channel_id");
  std::uint64_t channel_id;
  if (c && c->is_uint64()) {
    channel_id = c->get_uint64();
  } else if (c && c->is_int64() && c->get_int64() >= 0) {
    channel_id = static_cast<std::uint64_t>(c->get_int64());
  } else {
    co_return;
  }
  std::string kind, name;
  if (kind_text == "typing.stop") {
    kind = "stop";
  } else if (kind_text == "typing.start") {
    kind = "start";
    if (const auto* n = obj.if_contains("user_name"); n && n->is_string()) name = std::string(n->get_string());
  } else {
    log::warn(log::ROUTES, "dropped unexpected inbound WS type", {{"kind", kind_text}});
    co_return;
  }
  boost::json::object params;
  params["caller_id"] = user_id;
  params["channel_id"] = channel_id;
  params["kind"] = kind;
  params["user_name"] = name;
  co_await backend::rpc_call("typing.relay", std::move(params), std::nullopt);
}

}  // namespace olve::routes
