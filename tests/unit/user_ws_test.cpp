#include "routes/user_ws.hpp"

#include "events.hpp"
#include "routes/presence.hpp"
#include "ws_frames.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

namespace olve::routes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A backend on rpc.sock that answers every call except "typing.relay",
// which it holds open without a word, and notes when such a held call is
// given up by the caller. Presence calls are answered after
// `presence_delay`, and it notes when two of them were open at once.
class StallingBackend {
 public:
  explicit StallingBackend(std::chrono::milliseconds presence_delay = 0ms) : presence_delay_(presence_delay) {
    dir_ = std::filesystem::temp_directory_path() / ("olve-uws-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "olve_assistance");
    ::setenv("OLVE_SOCKET_DIR", dir_.c_str(), 1);
    std::string path = (dir_ / "olve_assistance" / "rpc.sock").string();
    ::unlink(path.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }
  bool relay_abandoned() const { return relay_abandoned_.load(); }
  // "online" / "offline" of each presence call, in arrival order.
  std::vector<std::string> presence() {
    std::lock_guard lock(mutex_);
    return presence_;
  }
  bool presence_overlapped() const { return presence_overlapped_.load(); }
  // "<user id> online" / "<user id> offline" of each presence call.
  std::vector<std::string> presence_by_user() {
    std::lock_guard lock(mutex_);
    return presence_by_user_;
  }

 private:
  void serve() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([this, fd] { answer(fd); }).detach();
    }
  }

  void answer(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("}}") == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto at = request.find("\"method\":\"");
    std::string method = at == std::string::npos ? "" : request.substr(at + 10, request.find('"', at + 10) - at - 10);
    {
      std::lock_guard lock(mutex_);
      methods_.push_back(method);
    }
    if (method == "presence.mark_connection") {
      {
        std::lock_guard lock(mutex_);
        presence_.push_back(request.find("\"online\":true") != std::string::npos ? "online" : "offline");
        auto user = request.find("\"user_id\":");
        std::string id = user == std::string::npos ? "?" : request.substr(user + 10, request.find('}', user) - user - 10);
        presence_by_user_.push_back(id + " " + presence_.back());
      }
      if (open_presence_.fetch_add(1) > 0) presence_overlapped_ = true;
      std::this_thread::sleep_for(presence_delay_);
      open_presence_.fetch_sub(1);
    }
    if (method == "typing.relay") {
      if (::recv(fd, buf, sizeof buf, 0) == 0) relay_abandoned_ = true;  // the caller closed its end
    } else {
      std::string body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::filesystem::path dir_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> methods_;
  std::atomic<bool> relay_abandoned_{false};
  const std::chrono::milliseconds presence_delay_;
  std::vector<std::string> presence_;
  std::vector<std::string> presence_by_user_;
  std::atomic<int> open_presence_{0};
  std::atomic<bool> presence_overlapped_{false};
};

using test::client_close;
using test::client_text;
using test::server_frames;

// The set-up every session test shares: the backend, an io_context, the
// state, and a socket pair whose server end goes to handle_user_ws while the
// test plays the browser on `client`.
struct SessionRig {
  explicit SessionRig(std::chrono::milliseconds presence_delay = 0ms) : backend(presence_delay) {
    asio::local::connect_pair(server, client);
  }
  // Starts user 7's session on the server end.
  std::future<void> start(Heartbeat heartbeat = {}) {
    return asio::co_spawn(ctx,
                          handle_user_ws(http::ws::Connection({std::move(server), {}}), state, 7, std::nullopt,
                                         heartbeat),
                          asio::use_future);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(client.native_handle(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  StallingBackend backend;
  asio::io_context ctx;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  http::ws::Socket server{ctx}, client{ctx};
};

TEST(UserWebSocket, HeartbeatEndsAConnectionWhoseTypingRelayStalls) {
  SessionRig rig;
  auto& [backend, ctx, state, server, client] = rig;
  auto done = rig.start(Heartbeat{100ms, 100ms});
  // The relay holds the reader, so the pong that follows is never read.
  rig.send(client_text(R"({"type":"typing.start","channel_id":3})") + client_text(R"({"type":"pong"})"));

  auto started = std::chrono::steady_clock::now();
  while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() - started < 5s)
    ctx.run_for(20ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the connection did not end";
  done.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(state->active_ws_connections.load(), 0u);
  EXPECT_EQ(state->sessions->size(), 0u);
  for (int i = 0; i < 100 && !backend.relay_abandoned(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(backend.relay_abandoned()) << "the pending relay call was not given up";
  EXPECT_EQ(backend.methods(),
            (std::vector<std::string>{"presence.mark_connection", "typing.relay", "presence.mark_connection"}));

  // The browser saw one ping and then the end of the stream.
  char buf[256];
  std::string got;
  ssize_t n;
  while ((n = ::recv(client.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
  EXPECT_NE(got.find("\"type\":\"ping\""), std::string::npos);
  EXPECT_EQ(n, 0);
}

TEST(UserWebSocket, HeartbeatTimersWaitForTheNextStepOfTheGrid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t{std::chrono::milliseconds(1'000'000)};  // a multiple of every step below
  struct Case {
    Clock::time_point at;
    std::chrono::nanoseconds step;
    Clock::time_point expected;
  } cases[] = {
      {t, 50ms, t},                          // on the grid already
      {t + 1ns, 50ms, t + 50ms},             // just past: the next step
      {t + 49ms, 50ms, t + 50ms},
      {t + 50ms, 50ms, t + 50ms},
      {t + 51ms, 50ms, t + 100ms},
      {t + 7ms, 0ms, t + 7ms},               // no grid
      {t + 7ms, -5ms, t + 7ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_heartbeat_grid(c.at, c.step), c.expected)
        << (c.at - t).count() << "ns on a step of " << c.step.count() << "ns";
}

// Runs the io_context until `done` is ready or `limit` has passed.
template <class Future>
bool run_until(asio::io_context& ctx, Future& done, std::chrono::milliseconds limit = 5000ms) {
  auto started = std::chrono::steady_clock::now();
  while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() - started < limit)
    ctx.run_for(20ms);
  return done.wait_for(0s) == std::future_status::ready;
}

std::string drain(http::ws::Socket& client, ssize_t& last) {
  char buf[4096];
  std::string got;
  while ((last = ::recv(client.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
    got.append(buf, static_cast<std::size_t>(last));
  return got;
}

TEST(UserWebSocket, BrowserCloseIsAnsweredWithItsCode) {
  SessionRig rig;
  auto& [backend, ctx, state, server, client] = rig;
  auto done = rig.start();
  // Close 1001 ("going away", as on a page reload).
  rig.send(client_close(1001));
  ASSERT_TRUE(run_until(ctx, done)) << "the connection did not end";
  done.get();
  ssize_t last;
  EXPECT_EQ(drain(client, last), std::string("\x88\x02\x03\xE9", 4));
  EXPECT_EQ(last, 0) << "the connection should be closed after the Close";
  EXPECT_EQ(state->active_ws_connections.load(), 0u);
}

// Whatever sizes the browser's frames have, a Close sent behind them in
// the same write is read and answered: a frame that ends where a read ends,
// one that a read cuts, and more bytes than one read takes, so that some
// are still in the socket when the reading goes back to waiting.
TEST(UserWebSocket, BrowserCloseBehindFramesOfAnySizeIsAnswered) {
  std::vector<std::string> leads;
  for (std::size_t size = 0; size <= 80; ++size) leads.push_back(test::client_frame(0x82, std::string(size, 'b')));
  leads.push_back(test::client_frame(0x82, std::string(60000, 'b')) + test::client_frame(0x82, std::string(60000, 'c')));
  for (const auto& lead : leads) {
    SessionRig rig;
    auto& [backend, ctx, state, server, client] = rig;
    auto done = rig.start();
    rig.send(lead + client_close(1001));
    ASSERT_TRUE(run_until(ctx, done)) << "no answer to a Close behind " << lead.size() << " bytes";
    done.get();
    ssize_t last;
    EXPECT_EQ(drain(client, last), std::string("\x88\x02\x03\xE9", 4)) << lead.size() << " bytes before the Close";
    EXPECT_EQ(last, 0);
  }
}

// A connection whose task is dropped before it ends (here while its
// "online" call is still out, when its executor goes away) still gives back
// its place: the count falls back and the session leaves the registry, so
// the user's next connection starts a fresh one.
TEST(UserWebSocket, AConnectionDroppedBeforeItsEndGivesBackItsSession) {
  StallingBackend backend(300ms);
  auto state = std::make_shared<AppState>();
  {
    asio::io_context ctx;
    http::ws::Socket server(ctx), client(ctx);
    asio::local::connect_pair(server, client);
    asio::co_spawn(ctx, handle_user_ws(http::ws::Connection({std::move(server), {}}), state, 7, std::nullopt),
                   asio::detached);
    for (int i = 0; i < 200 && backend.presence().empty(); ++i) ctx.run_for(5ms);
    ASSERT_EQ(backend.presence(), std::vector<std::string>{"online"});
    ASSERT_EQ(state->active_ws_connections.load(), 1u);
    ASSERT_EQ(state->sessions->size(), 1u);
  }
  EXPECT_EQ(state->active_ws_connections.load(), 0u);
  EXPECT_EQ(state->sessions->size(), 0u);
}

// The browser closes while a long frame is half written: the frame is
// finished, the Close follows at its boundary, and nothing after it.
TEST(UserWebSocket, BrowserCloseWhileAFrameIsHalfWritten) {
  SessionRig rig;
  auto& [backend, ctx, state, server, client] = rig;
  int small = 4096;
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto done = rig.start();
  for (int i = 0; i < 100 && state->sessions->size() == 0; ++i) ctx.run_for(5ms);
  auto big = events::decode_envelope(R"({"recipients":[7],"event":{"type":"channel.archived","channel_id":1,)"
                                    R"("archived_at":")" + std::string(100000, 'x') + "\"}}")
                 ->event;
  state->sessions->with_sessions([&](auto& map) {
    for (int i = 0; i < 3; ++i) map.at(7).session->publish(big);
  });
  ctx.run_for(20ms);  // the first frame is partly written, the socket full
  rig.send(client_close(1001));
  std::string got;
  ssize_t last = -1;
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 5s && last != 0) {
    ctx.run_for(5ms);
    got += drain(client, last);
  }
  ASSERT_TRUE(run_until(ctx, done));
  done.get();
  std::string close_payload;
  auto frames = server_frames(got, &close_payload);
  ASSERT_EQ(frames.size(), 2u) << got.size();
  EXPECT_EQ(frames[0].first, 1);
  EXPECT_GT(frames[0].second, 100000u);
  EXPECT_EQ(frames[1], (std::pair<int, std::size_t>{8, 2}));
  EXPECT_EQ(close_payload, std::string("\x03\xE9", 2));
  EXPECT_EQ(last, 0);
}

// A browser that stops reading is dropped by the heartbeat whatever its
// outbound queue holds: nothing, some frames (the ping queues behind them),
// or exactly the queue's capacity (the ping cannot be queued at all).
TEST(UserWebSocket, HeartbeatDropsABrowserThatStopsReadingInEveryQueueState) {
  StallingBackend backend;
  auto event = [] {
    auto decoded = events::decode_envelope(R"({"recipients":[7],"event":{"type":"huddle.ended","room_id":1}})");
    return decoded->event;
  }();
  for (std::size_t published : {std::size_t{0}, std::size_t{5}, OUTBOUND_QUEUE_CAPACITY + 8}) {
    SCOPED_TRACE(published);
    asio::io_context ctx;
    auto state = std::make_shared<AppState>();
    http::ws::Socket server(ctx), client(ctx);
    asio::local::connect_pair(server, client);
    // The browser's receive side is full before the session starts, so no
    // frame of it gets out.
    int small = 4096;
    ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char filler[1024] = {};
    while (::send(server.native_handle(), filler, sizeof filler, MSG_DONTWAIT) > 0) {
    }
    auto done = asio::co_spawn(ctx,
                               handle_user_ws(http::ws::Connection({std::move(server), {}}), state, 7, std::nullopt,
                                              Heartbeat{100ms, 100ms}),
                               asio::use_future);
    for (int i = 0; i < 100 && state->sessions->size() == 0; ++i) ctx.run_for(5ms);
    state->sessions->with_sessions([&](auto& map) {
      for (std::size_t i = 0; i < published; ++i) map.at(7).session->publish(event);
    });
    ASSERT_TRUE(run_until(ctx, done)) << "the heartbeat did not end the connection";
    done.get();
    EXPECT_EQ(state->active_ws_connections.load(), 0u);
    EXPECT_EQ(state->sessions->size(), 0u);
  }
}

// A browser that answers every ping stays: pings keep their schedule (one
// every interval from the start, however soon each pong comes), and once
// it stops answering it is dropped one grace period after the next ping.
TEST(UserWebSocket, HeartbeatKeepsItsScheduleForABrowserThatAnswersAndDropsItWhenItStops) {
  StallingBackend backend;
  asio::io_context ctx;
  auto state = std::make_shared<AppState>();
  http::ws::Socket server(ctx), client(ctx);
  asio::local::connect_pair(server, client);
  const auto interval = 100ms, grace = 60ms;
  auto done = asio::co_spawn(
      ctx,
      handle_user_ws(http::ws::Connection({std::move(server), {}}), state, 7, std::nullopt,
                     Heartbeat{interval, grace, 0ms}),
      asio::use_future);
  for (int i = 0; i < 200 && state->active_ws_connections.load() == 0; ++i) ctx.run_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> pings;
  std::string in;
  const std::string pong = client_text(R"({"type":"pong"})");
  while (pings.size() < 6 && std::chrono::steady_clock::now() - start < 5s) {
    ctx.run_for(2ms);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
      in.append(buf, static_cast<std::size_t>(n));
    while (in.size() >= 2 && in.size() >= std::size_t{2} + (static_cast<std::uint8_t>(in[1]) & 0x7Fu)) {
      std::size_t len = static_cast<std::uint8_t>(in[1]) & 0x7F;
      if (in.substr(2, len).find("\"type\":\"ping\"") != std::string::npos) {
        pings.push_back(std::chrono::steady_clock::now() - start);
        ASSERT_EQ(::send(client.native_handle(), pong.data(), pong.size(), 0), static_cast<ssize_t>(pong.size()));
      }
      in.erase(0, 2 + len);
    }
  }
  ASSERT_EQ(pings.size(), 6u) << "the browser that answers must keep getting pings";
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the browser that answers must stay";
  // Ping i is due i intervals after the first (the main phase began a few
  // milliseconds before `start`); a loaded machine may be late, never early.
  EXPECT_GE(pings[0], interval - 10ms);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[0], interval * i - 10ms) << i;
    EXPECT_LT(pings[i] - pings[0], interval * i + 80ms) << i;
  }
  // Silence: dropped after the next ping's grace period.
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(ctx, done)) << "the silent browser was not dropped";
  done.get();
  EXPECT_GE(std::chrono::steady_clock::now() - silent, grace);
  EXPECT_EQ(state->active_ws_connections.load(), 0u);
}

// With a grace window, a browser that closes and comes back within it
// keeps the user online (no presence call either way); one that does not
// come back is reported offline when the window ends, not before.
TEST(UserWebSocket, GraceWindowDefersTheOfflineReport) {
  StallingBackend backend;
  asio::io_context ctx;
  auto state = std::make_shared<AppState>();
  state->sessions->set_grace(400ms, 10);
  const char close[] = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0, 0x03, static_cast<char>(0xE9)};
  auto connect_and_close = [&] {
    http::ws::Socket server(ctx), client(ctx);
    asio::local::connect_pair(server, client);
    auto done = asio::co_spawn(
        ctx, handle_user_ws(http::ws::Connection({std::move(server), {}}), state, 7, std::nullopt), asio::use_future);
    EXPECT_EQ(::send(client.native_handle(), close, sizeof close, 0), static_cast<ssize_t>(sizeof close));
    EXPECT_TRUE(run_until(ctx, done)) << "the connection did not end";
    done.get();
  };
  connect_and_close();
  auto first_close = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.presence(), std::vector<std::string>{"online"});
  EXPECT_EQ(state->sessions->held_count(), 1u);
  // Back within the window, and gone again.
  ctx.run_for(200ms);
  connect_and_close();
  ctx.run_for(100ms);
  EXPECT_EQ(backend.presence(), std::vector<std::string>{"online"}) << "coming back changes nothing";
  // The first close's window ends without effect; the second's sends the
  // report (the second close came at least 200 ms after the first).
  for (int i = 0; i < 400 && backend.presence().size() < 2; ++i) ctx.run_for(10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - first_close, 600ms);
  EXPECT_EQ(backend.presence(), (std::vector<std::string>{"online", "offline"}));
  EXPECT_EQ(state->sessions->size(), 0u);
  EXPECT_EQ(state->sessions->held_count(), 0u);
  EXPECT_EQ(state->active_ws_connections.load(), 0u);
}

// At the limit of held sessions, the oldest held one ends at once and its
// user is reported offline then, not when its window would have ended.
TEST(UserWebSocket, GraceLimitReportsTheEvictedUserOffline) {
  StallingBackend backend;
  asio::io_context ctx;
  auto state = std::make_shared<AppState>();
  state->sessions->set_grace(std::chrono::hours(1), 1);
  const char close[] = {static_cast<char>(0x88), static_cast<char>(0x80), 0, 0, 0, 0};
  for (std::uint64_t user : {7, 8}) {
    http::ws::Socket server(ctx), client(ctx);
    asio::local::connect_pair(server, client);
    auto done = asio::co_spawn(
        ctx, handle_user_ws(http::ws::Connection({std::move(server), {}}), state, user, std::nullopt), asio::use_future);
    ASSERT_EQ(::send(client.native_handle(), close, sizeof close, 0), static_cast<ssize_t>(sizeof close));
    ASSERT_TRUE(run_until(ctx, done)) << "the connection did not end";
    done.get();
  }
  for (int i = 0; i < 200 && backend.presence_by_user().size() < 3; ++i) ctx.run_for(10ms);
  EXPECT_EQ(backend.presence_by_user(), (std::vector<std::string>{"7 online", "8 online", "7 offline"}));
  EXPECT_EQ(state->sessions->held_count(), 1u);
  EXPECT_EQ(state->sessions->size(), 1u);
}

// A page reload: the closing tab's "offline" and the new tab's "online"
// start at nearly the same moment on different threads; the backend gets
// them one after the other, in that order.
TEST(UserWebSocket, PresenceCallsOfOneUserGoOutInOrder) {
  StallingBackend backend(100ms);
  PresenceLine line;
  asio::io_context closing_tab, opening_tab;
  auto offline = asio::co_spawn(closing_tab, line.mark(7, false), asio::use_future);
  std::thread closing([&] { closing_tab.run(); });
  for (int i = 0; i < 200 && backend.presence().empty(); ++i) std::this_thread::sleep_for(1ms);
  auto online = asio::co_spawn(opening_tab, line.mark(7, true), asio::use_future);
  std::thread opening([&] { opening_tab.run(); });
  EXPECT_EQ(offline.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(online.wait_for(5s), std::future_status::ready);
  closing.join();
  opening.join();
  EXPECT_EQ(backend.presence(), (std::vector<std::string>{"offline", "online"}));
  EXPECT_FALSE(backend.presence_overlapped());
  EXPECT_EQ(line.busy_users(), 0u);
}

}  // namespace
}  // namespace olve::routes
