#include "routes/user_ws.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <functional>
#include <optional>

#include "auth.hpp"
#include "backend/rpc_client.hpp"
#include "common/awaitable.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "routes/extract.hpp"

namespace asio = boost::asio;

namespace olve::routes {
namespace {

using Payload = http::ws::Payload;

// A Close payload with status 1009 (message too big), answered like the
// browser's own Close: the same code goes back and the connection ends.
constexpr std::string_view MESSAGE_TOO_BIG("\x03\xF1", 2);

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

Payload ping_frame() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return Payload::text(std::make_shared<const std::string>("{\"ts\":" + std::to_string(ms) + ",\"type\":\"ping\"}"));
}

// An event frame: the user's number in front of the event's shared body.
Payload numbered(events::SeqEvent&& event) {
  Payload p;
  p.prefix_size = static_cast<std::uint8_t>(events::write_seq_prefix(p.prefix, event.seq));
  p.body = std::move(event.body);
  return p;
}

bool is_pong(std::string_view text) {
  boost::system::error_code ec;
  auto doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return false;
  const auto* type = doc.get_object().if_contains("type");
  return type && type->is_string() && type->get_string() == "pong";
}

// The main phase of one connection: live forwarding, heartbeat, writing and
// reading, driven by events on the connection's executor instead of one
// coroutine each, so an idle connection holds no more than this object,
// one timer wait and one readiness wait.
//
// Writes are made without waiting, straight from the wake-up that brought
// the events: every frame that is ready (up to the outbound capacity) goes
// out in one gathered system call. Only when the socket is full are the
// unwritten frames kept here, and nothing more is taken from the broadcast
// until they are written (a slow browser then falls behind there, and
// eventually loses events to the channel's lag).
//
// The first activity to end (channel closed, heartbeat timeout, write
// failure, end of the inbound stream) ends the phase: the socket is closed,
// the timer and any typing relay are cancelled, and the teardown starts
// once every outstanding operation has come back.
class LiveSession final : public event_subscriber::NewEventsListener {
 public:
  // `ws` and `receiver` belong to the UserConnection this session lives in,
  // which keeps them until after this object is gone; the callbacks below
  // capture `this` and keep that owner alive.
  LiveSession(http::ws::Connection& ws, event_subscriber::Receiver& receiver, std::uint64_t user_id,
              Heartbeat heartbeat, backend::Deadlines relay, const asio::any_io_executor& ex)
      : ws_(ws), receiver_(receiver), user_id_(user_id), heartbeat_(heartbeat), relay_(relay), timer_(ex) {}
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  // However the phase ended, a later send must not find this listener.
  ~LiveSession() { receiver_.listen(nullptr); }

  // Starts the main phase. `owner` is the object this session lives in:
  // every pending operation holds it, so whatever happens to the
  // operations (the executor going away included), the owner outlives
  // them and goes once none is left. `on_idle` is posted once the phase has
  // ended and every operation has come back.
  void start(std::weak_ptr<void> owner, std::function<void()> on_idle) {
    owner_ = std::move(owner);
    on_idle_ = std::move(on_idle);
    receiver_.listen(this);
    next_tick_ = std::chrono::steady_clock::now() + interval();
    arm_timer(next_tick_);
    resume_reading();  // bytes that came with the upgrade request
    pump();            // events published during set-up
    complete_if_idle();
  }

  void on_events() override { pump(); }

 private:
  // Live forwarder and writer: move ready events to the socket.
  void pump() {
    if (finished_ || write_blocked_ || closing_) return;
    // Not blocked means nothing is queued here: frames are gathered in a
    // per-thread vector and only the unwritten rest is kept.
    thread_local std::vector<Payload> batch;
    thread_local std::vector<events::SeqEvent> taken;
    while (true) {
      batch.clear();
      taken.clear();
      if (ping_waiting_) {
        ping_waiting_ = false;
        batch.push_back(ping_frame());
        start_grace();
      }
      auto polled = receiver_.poll(taken, OUTBOUND_QUEUE_CAPACITY - batch.size());
      for (auto& event : taken) batch.push_back(numbered(std::move(event)));
      if (polled == event_subscriber::Receiver::Poll::closed) return finish();
      if (batch.empty() && !ws_.has_control()) return;
      std::size_t head_sent = 0;
      auto written = ws_.write_now(batch, head_sent);
      if (written == http::ws::Write::failed) return finish();
      if (written == http::ws::Write::blocked) {
        queue_.swap(batch);
        head_sent_ = head_sent;
        write_blocked_ = true;
        arm_write();
        return;
      }
      if (polled == event_subscriber::Receiver::Poll::drained) return;
    }
  }

  void arm_write() {
    ++pending_;
    ws_.socket().async_wait(http::ws::Socket::wait_write, [this, keep = owner_.lock()](boost::system::error_code ec) {
      --pending_;
      on_writable(ec);
    });
  }

  void on_writable(boost::system::error_code ec) {
    if (finished_) return complete_if_idle();
    if (ec) return finish();
    auto written = ws_.write_now(queue_, head_sent_);
    if (written == http::ws::Write::failed) return finish();
    if (written == http::ws::Write::blocked) return arm_write();
    std::vector<Payload>().swap(queue_);
    head_sent_ = 0;
    write_blocked_ = false;
    if (closing_) return finish();  // the answer to the browser's Close is out
    pump();
  }

  // Heartbeat: a tick every interval queues a ping behind what is queued;
  // the grace period starts once it is queued. The timer runs in every
  // state, so no state can keep a dead browser's connection for ever.
  enum class Beat {
    before_tick,  // waiting for the next ping to be due
    ping_stuck,   // the ping is due but the outbound queue is full
    grace,        // the ping is queued; a pong must come before the timer
    closing,      // answering the browser's Close
  };

  std::chrono::steady_clock::duration interval() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(heartbeat_.interval);
  }
  std::chrono::steady_clock::duration grace() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(heartbeat_.grace);
  }

  // Re-arming replaces the earlier wait. Its handler may already be queued
  // and so come back without an error: the generation tells it apart.
  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(on_heartbeat_grid(at, heartbeat_.step));
    ++pending_;
    timer_.async_wait([this, keep = owner_.lock(), generation = ++timer_generation_](boost::system::error_code) {
      --pending_;
      if (finished_) return complete_if_idle();
      if (generation == timer_generation_) on_timer();
    });
  }

  void start_grace() {
    beat_ = Beat::grace;
    arm_timer(std::chrono::steady_clock::now() + grace());
  }

  // A pong during the grace period settles that ping's check already
  // (nothing but the next tick sets `alive` back to false), so the timer
  // goes straight on to the next tick instead of waking once more at the
  // end of the grace period: one wake-up fewer per ping.
  void end_grace_early() {
    if (beat_ != Beat::grace) return;
    beat_ = Beat::before_tick;
    next_tick_ += interval();
    arm_timer(next_tick_);
  }

  void heartbeat_timeout() {
    log::info(log::ROUTES, "WS heartbeat timeout \xE2\x80\x94 closing socket", {{"user_id", std::to_string(user_id_)}});
    finish();
  }

  void on_timer() {
    switch (beat_) {
      case Beat::before_tick:
        alive_.store(false);
        if (!write_blocked_) {
          ping_waiting_ = true;
          pump();  // queues the ping and starts the grace period
        } else if (queue_.size() < OUTBOUND_QUEUE_CAPACITY) {
          queue_.push_back(ping_frame());
          start_grace();
        } else {
          // Queued when the writer makes room; a browser that takes nothing
          // for a whole interval plus the grace period is gone.
          ping_waiting_ = true;
          beat_ = Beat::ping_stuck;
          arm_timer(next_tick_ + interval() + grace());
        }
        return;
      case Beat::ping_stuck:
        return heartbeat_timeout();
      case Beat::grace:
        if (!alive_.load()) return heartbeat_timeout();
        beat_ = Beat::before_tick;
        next_tick_ += interval();
        arm_timer(next_tick_);
        return;
      case Beat::closing:
        return finish();  // the browser does not take our Close
    }
  }

  // Reader: messages one at a time; a typing relay holds the reading until
  // it has finished.
  void arm_read() {
    if (finished_ || closing_ || reading_ || inbound_busy_) return;
    reading_ = true;
    ++pending_;
    ws_.socket().async_wait(http::ws::Socket::wait_read, [this, keep = owner_.lock()](boost::system::error_code ec) {
      --pending_;
      reading_ = false;
      on_readable(ec);
    });
  }

  void on_readable(boost::system::error_code ec) {
    if (finished_) return complete_if_idle();
    if (ec) return finish();
    auto read = ws_.read_available([this](http::ws::Message& m) { return on_message(m); });
    after_read(read);
  }

  void resume_reading() { after_read(ws_.process_buffered([this](http::ws::Message& m) { return on_message(m); })); }

  void after_read(http::ws::Read read) {
    if (finished_) return;
    if (read == http::ws::Read::ended) return finish();
    if (read == http::ws::Read::too_big) return answer_close(MESSAGE_TOO_BIG);
    arm_read();
  }

  bool on_message(http::ws::Message& m) {
    if (finished_) return false;
    switch (m.kind) {
      case http::ws::Opcode::close:
        answer_close(m.data);
        return false;
      case http::ws::Opcode::ping:
        pump();  // writes the queued pong
        return true;
      case http::ws::Opcode::text:
        if (is_pong(m.data)) {
          alive_.store(true);
          end_grace_early();
          return true;
        }
        start_inbound(std::move(m.data));
        return false;
      default:
        return true;  // binary frames and protocol pongs are not acted on
    }
  }

  void start_inbound(std::string text) {
    inbound_busy_ = true;
    ++pending_;
    asio::co_spawn(
        timer_.get_executor(), handle_inbound(std::move(text), user_id_, relay_),
        asio::bind_cancellation_slot(inbound_cancel_.slot(), [this, keep = owner_.lock()](std::exception_ptr) {
          --pending_;
          inbound_busy_ = false;
          if (finished_) return complete_if_idle();
          resume_reading();
        }));
  }

  // The closing handshake: the Close goes out at the next frame boundary,
  // no other frame after it, and then the connection ends. A browser that
  // does not take it within the grace period is not waited for.
  void answer_close(std::string_view payload) {
    closing_ = true;
    ws_.queue_close_reply(payload);
    if (write_blocked_) {
      // The writer finishes a frame cut short, then writes the Close.
      queue_.erase(queue_.begin() + (head_sent_ > 0 && !queue_.empty() ? 1 : 0), queue_.end());
    } else {
      std::size_t head_sent = 0;
      std::vector<Payload> none;
      auto written = ws_.write_now(none, head_sent);
      if (written != http::ws::Write::blocked) return finish();
      write_blocked_ = true;
      arm_write();
    }
    beat_ = Beat::closing;
    arm_timer(std::chrono::steady_clock::now() + grace());
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    receiver_.listen(nullptr);
    timer_.cancel();
    ws_.close();
    inbound_cancel_.emit(asio::cancellation_type::terminal);
    complete_if_idle();
  }

  void complete_if_idle() {
    if (finished_ && pending_ == 0 && on_idle_)
      asio::post(timer_.get_executor(), [on_idle = std::move(on_idle_), keep = owner_.lock()] { on_idle(); });
  }

  http::ws::Connection& ws_;
  event_subscriber::Receiver& receiver_;
  const std::uint64_t user_id_;
  const Heartbeat heartbeat_;
  const backend::Deadlines relay_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point next_tick_;
  std::vector<Payload> queue_;  // taken but not yet written, while the socket is full
  std::size_t head_sent_ = 0;
  asio::cancellation_signal inbound_cancel_;
  std::weak_ptr<void> owner_;
  std::function<void()> on_idle_;
  std::atomic<bool> alive_{true};
  Beat beat_ = Beat::before_tick;
  std::uint64_t timer_generation_ = 0;
  std::uint8_t pending_ = 0;  // operations that will call back
  bool finished_ = false;
  bool closing_ = false;  // the browser sent a Close
  bool write_blocked_ = false;
  bool reading_ = false;
  bool inbound_busy_ = false;
  bool ping_waiting_ = false;
};

}  // namespace

Result<std::optional<std::uint64_t>, http::Response> resume_query(std::string_view query) {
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

namespace {
asio::awaitable<void> open_user_ws(http::ws::Connection ws, std::shared_ptr<AppState> state, std::uint64_t user_id,
                                   std::optional<std::uint64_t> resume_from, Heartbeat heartbeat,
                                   std::function<void()> on_end, SocketPlaces::Token place);
}  // namespace

std::chrono::steady_clock::time_point on_heartbeat_grid(std::chrono::steady_clock::time_point at,
                                                        std::chrono::nanoseconds step) {
  using Clock = std::chrono::steady_clock;
  const auto grid = std::chrono::duration_cast<Clock::duration>(step);
  if (grid <= Clock::duration::zero()) return at;
  const auto since = at.time_since_epoch();
  const auto over = since % grid;
  return over == Clock::duration::zero() ? at : at + (grid - over);
}

asio::awaitable<http::Response> user_ws_handler(http::Request& req, std::shared_ptr<AppState> state) {
  auto user_id_or = path_u64(req, "user_id");
  if (auto* rejection = std::get_if<http::Response>(&user_id_or)) co_return std::move(*rejection);
  std::uint64_t user_id = std::get<std::uint64_t>(user_id_or);
  auto resume_or = resume_query(req.query());
  if (!resume_or) co_return std::move(resume_or.error());
  std::optional<std::uint64_t> resume_from = *resume_or;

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

  // Another site's page must not read this user's events, whatever the mode.
  if (auto refusal = state->fences.refuse_cross_origin(req)) co_return std::move(*refusal);

  // Admission: development mode excuses a missing or unresolvable identity,
  // never one that names another user.
  bool dev = auth::dev_mode();
  if (!req.olve_user) {
    if (!dev) co_return http::Response::text(403, "authentication required");
  } else {
    const std::string& identity = *req.olve_user;
    bool timed_out = false;
    auto result = co_await backend::rpc_call("user.me", boost::json::object{}, identity,
                                             backend::Deadlines::request(state->limits), &timed_out);
    // A stalled backend says nothing about the identity: the browser retries.
    if (timed_out) co_return http::Response::text(503, "backend timed out");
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
      log::warn(log::ROUTES, "User WS rejected: cannot resolve identity for user=" + log::outside_text(identity));
      co_return http::Response::text(403, "cannot resolve identity");
    }
    if (resolved && *resolved != user_id) {
      log::warn(log::ROUTES, "User WS rejected: identity mismatch (path user_id=" + std::to_string(user_id) +
                                 ", olve_user=" + log::outside_text(identity) + ")");
      co_return http::Response::text(403, "user_id mismatch");
    }
  }

  // The place is held until the socket is attached, so upgrades in flight
  // count as well. It is taken under the registry's lock, with the count of
  // attached sockets: an attach (which counts its socket there before it
  // gives its place back) cannot fall between reading one and the other.
  SocketPlaces::Token place;
  state->sessions->with_sessions([&](const auto& map) {
    std::size_t open = 0;
    if (auto it = map.find(user_id); it != map.end()) open = it->second.session->receiver_count();
    place = state->ws_places.take(user_id, open, state->limits.ws_max_per_user);
  });
  if (!place) co_return http::Response::text(429, "too many connections for this user");

  http::Response resp;
  resp.status = 101;
  resp.headers.push_back({"connection", "upgrade"});
  resp.headers.push_back({"upgrade", "websocket"});
  resp.headers.push_back({"sec-websocket-accept", http::ws::accept_key(*key)});
  resp.on_upgrade = [state, user_id, resume_from, place](http::UpgradedConnection upgraded) mutable {
    auto ex = upgraded.socket.get_executor();
    const Heartbeat heartbeat{state->limits.heartbeat_interval, state->limits.heartbeat_grace,
                              state->limits.heartbeat_step};
    asio::co_spawn(ex,
                   open_user_ws(http::ws::Connection(std::move(upgraded)), state, user_id, resume_from, heartbeat, {},
                                std::move(place)),
                   log_escaped_exception(log::Level::error, log::ROUTES, "user WebSocket failed"));
  };
  co_return resp;
}

namespace {

// Ends a session held in grace when its window is over, unless a connection
// has taken it back by then; the user goes offline only now.
asio::awaitable<void> end_of_grace(std::shared_ptr<AppState> state, std::uint64_t user_id, std::uint64_t ticket) {
  asio::steady_timer timer(co_await asio::this_coro::executor, state->sessions->grace_window());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state->sessions->end_grace(user_id, ticket))
    co_await state->presence.mark(user_id, false, backend::Deadlines::relay(state->limits));
}

// What follows a release: offline reports for the sessions that ended, and
// the end of the window for one that is held.
asio::awaitable<void> settle(std::shared_ptr<AppState> state, std::uint64_t user_id, event_subscriber::Release r) {
  if (r.held)
    asio::co_spawn(co_await asio::this_coro::executor, end_of_grace(state, user_id, r.held), asio::detached);
  const auto deadlines = backend::Deadlines::relay(state->limits);
  for (std::uint64_t other : r.evicted) co_await state->presence.mark(other, false, deadlines);
  if (r.removed) co_await state->presence.mark(user_id, false, deadlines);
}

// A connection's hold on its user's session, from attach to teardown: the
// receiver, the session reference and its place in active_ws_connections.
// release() gives them back in order and, when this was the user's last
// connection, removes (or holds) the session and reports the user offline.
// Whatever ends the connection without release() (an exception) reaches
// the destructor, which does the same on a task of its own.
class SessionLease {
 public:
  SessionLease(std::shared_ptr<AppState> state, std::uint64_t user_id, const asio::any_io_executor& ex)
      : state_(std::move(state)), user_id_(user_id), ex_(ex), attached_(state_->sessions->attach_session(user_id, ex)) {
    state_->active_ws_connections.fetch_add(1);
  }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease() {
    if (released_) return;
    auto r = give_back();
    if (r.removed || r.held || !r.evicted.empty()) asio::co_spawn(ex_, settle(state_, user_id_, std::move(r)), asio::detached);
  }

  bool created() const { return attached_.created; }
  event_subscriber::UserSession& session() { return *attached_.session; }
  event_subscriber::Receiver& receiver() { return *attached_.receiver; }

  asio::awaitable<void> release() {
    if (!released_) co_await settle(state_, user_id_, give_back());
  }

 private:
  // The receiver and the session reference go first, so release_session no
  // longer counts this connection.
  event_subscriber::Release give_back() {
    released_ = true;
    attached_.receiver.reset();
    state_->active_ws_connections.fetch_sub(1);
    attached_.session.reset();
    return state_->sessions->release_session(user_id_);
  }

  std::shared_ptr<AppState> state_;
  const std::uint64_t user_id_;
  asio::any_io_executor ex_;
  event_subscriber::Attached attached_;
  bool released_ = false;
};

// Everything of one connection after its upgrade, on the heap: while it is
// in the main phase no coroutine frame is held for it, only this object
// and its pending operations (which own it). Destroyed in the teardown's
// order: the live session, the socket, then the lease.
class UserConnection : public std::enable_shared_from_this<UserConnection> {
 public:
  UserConnection(http::ws::Connection socket, std::shared_ptr<AppState> state, std::uint64_t user_id,
                 const asio::any_io_executor& ex, Heartbeat heartbeat, backend::Deadlines relay,
                 std::function<void()> on_end)
      : lease(std::move(state), user_id, ex),
        ws(std::move(socket)),
        user_id_(user_id),
        heartbeat_(heartbeat),
        relay_(relay),
        on_end_(std::move(on_end)) {}
  UserConnection(const UserConnection&) = delete;
  UserConnection& operator=(const UserConnection&) = delete;

  // The main phase, on its own; the teardown follows when it ends.
  void start_live() {
    auto ex = ws.socket().get_executor();
    live_.emplace(ws, lease.receiver(), user_id_, heartbeat_, relay_, ex);
    std::weak_ptr<UserConnection> weak = shared_from_this();
    live_->start(weak, [weak, ex] {
      if (auto self = weak.lock())
        asio::co_spawn(ex, teardown(std::move(self)),
                       log_escaped_exception(log::Level::error, log::ROUTES, "user WebSocket failed"));
    });
  }

  // The browser is disconnected before the session is given back.
  static asio::awaitable<void> teardown(std::shared_ptr<UserConnection> self) {
    self->live_.reset();
    log::debug(log::ROUTES, "user WebSocket closing", {{"user_id", std::to_string(self->user_id_)}});
    self->ws.close();
    co_await self->lease.release();
    if (auto end = std::move(self->on_end_)) end();
  }

  SessionLease lease;
  http::ws::Connection ws;

 private:
  const std::uint64_t user_id_;
  const Heartbeat heartbeat_;
  const backend::Deadlines relay_;
  std::function<void()> on_end_;
  std::optional<LiveSession> live_;
};

// Set-up (attach, presence, replay); then the connection goes on by itself
// and `on_end` (if any) is called after its teardown.
asio::awaitable<void> open_user_ws(http::ws::Connection ws, std::shared_ptr<AppState> state, std::uint64_t user_id,
                                   std::optional<std::uint64_t> resume_from, Heartbeat heartbeat,
                                   std::function<void()> on_end, SocketPlaces::Token place) {
  auto ex = co_await asio::this_coro::executor;
  log::debug(log::ROUTES, "user WebSocket opened", {{"user_id", std::to_string(user_id)}});
  auto conn = std::make_shared<UserConnection>(std::move(ws), state, user_id, ex, heartbeat,
                                               backend::Deadlines::relay(state->limits), std::move(on_end));
  place.reset();  // attached: the session counts this socket now
  if (conn->lease.created()) co_await state->presence.mark(user_id, true, backend::Deadlines::relay(state->limits));

  bool replay_ok = true;
  if (resume_from) {
    // Up to where this connection's receiver starts: what was published
    // since it subscribed comes live, once.
    auto replay = conn->lease.session().replay_since(*resume_from, &conn->lease.receiver());
    if (!replay) {
      co_await conn->ws.write_text("{\"reason\":\"" + replay.error() + "\",\"type\":\"resume.failed\"}");
    } else {
      // Written in order, many frames per system call.
      auto& events = *replay;
      for (std::size_t i = 0; i < events.size() && replay_ok; i += 64) {
        std::vector<Payload> frames;
        frames.reserve(std::min<std::size_t>(events.size() - i, 64));
        for (std::size_t j = i; j < std::min(events.size(), i + 64); ++j) frames.push_back(numbered(std::move(events[j])));
        replay_ok = co_await conn->ws.write_texts(std::move(frames));
      }
    }
  }

  if (replay_ok)
    conn->start_live();
  else
    co_await UserConnection::teardown(std::move(conn));
}

}  // namespace

asio::awaitable<void> handle_user_ws(http::ws::Connection ws, std::shared_ptr<AppState> state, std::uint64_t user_id,
                                     std::optional<std::uint64_t> resume_from, Heartbeat heartbeat) {
  struct Ended {
    explicit Ended(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool ended = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Ended>(ex);
  // A named value: GCC 12 does not keep a temporary of a co_await's
  // operands alive correctly.
  std::function<void()> on_end = [ended] {
    ended->ended = true;
    ended->timer.cancel();
  };
  co_await open_user_ws(std::move(ws), std::move(state), user_id, resume_from, heartbeat, std::move(on_end), {});
  while (!ended->ended) co_await ended->timer.async_wait(use_nothrow);
}

asio::awaitable<void> handle_inbound(std::string text, std::uint64_t user_id, backend::Deadlines deadlines) {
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
    log::warn(log::ROUTES, "dropped unexpected inbound WS type", {{"kind", log::outside_text(kind_text)}});
    co_return;
  }
  boost::json::object params;
  params["caller_id"] = user_id;
  params["channel_id"] = channel_id;
  params["kind"] = kind;
  params["user_name"] = name;
  co_await backend::rpc_call("typing.relay", std::move(params), std::nullopt, deadlines);
}

}  // namespace olve::routes
