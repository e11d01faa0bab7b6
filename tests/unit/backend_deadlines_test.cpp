// Every entry point that talks to rpc.sock, against a backend that accepts
// and then stalls (or trickles), with the deadlines of
// the limits struct shrunk: each gives up with its own answer, and an
// attachment that keeps moving is never cut.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "backend/rpc_client.hpp"
#include "routes/backend_proxy.hpp"
#include "routes/user_ws.hpp"

namespace olve::routes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the fake backend does with one accepted connection, after reading
// the request head.
using Behaviour = std::function<void(int fd)>;

// Keeps the connection open without ever answering. recv gives 0 once the caller closes, or a
// negative value on error, and the worker closes its own end only after that.
const Behaviour SILENT = [](int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }  // until the caller gives up and closes
};

// Listens on rpc.sock for as long as the object lives: one thread accepts, and each connection
// gets a worker that reads the request head and then runs the behaviour. The path depends on the
// process id alone, so two of these must not be alive at once in one process: the second would
// unlink the first one's socket.
class FakeBackend {
 public:
  explicit FakeBackend(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    dir_ = std::filesystem::path("/tmp") / ("olve-dl-" + std::to_string(::getpid()));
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
    // Started after listen(), so a caller that connects right after construction waits in the
    // backlog even if this thread has not reached accept() yet.
    thread_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        accepted_.fetch_add(1);
        // Only this thread appends to workers_, and the destructor reads it after joining this
        // thread, so the vector needs no lock.
        workers_.emplace_back([this, fd] {
          read_head(fd);
          behaviour_(fd);
          ::close(fd);
        });
      }
    });
  }
  // The shutdown makes the blocked accept() fail, which ends the accepting thread. Joining that
  // thread first means that no worker is added while the loop walks workers_. A worker running
  // SILENT returns only when its caller has closed, so the operation under test must be over by
  // now.
  ~FakeBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) w.join();
    std::filesystem::remove_all(dir_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  static void read_head(int fd) {
    std::string got;
    char buf[4096];
    // The whole text is searched after each read, so a blank line cut across two reads is still
    // found. Body bytes that arrive with the head are dropped.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  Behaviour behaviour_;
  std::filesystem::path dir_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::thread> workers_;
  // Counted on the accepting thread and read on the test's thread.
  std::atomic<int> accepted_{0};
};

// 150 ms lies between the 60 ms gaps of the streaming test and the 10 s that run() waits: a steady
// body passes, and a stall still ends quickly.
std::shared_ptr<AppState> shrunk_state() {
  auto state = std::make_shared<AppState>();
  state->limits.backend_connect_timeout = 150ms;
  state->limits.backend_answer_timeout = 150ms;
  state->limits.backend_progress_timeout = 150ms;
  state->limits.backend_relay_timeout = 150ms;
  return state;
}

// Runs the operation on its own I/O context; fails the test instead of
// hanging when it never ends.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(op), asio::use_future);
  // The context runs on a thread of its own so that this one can wait with a limit. The coroutine
  // is spawned before, otherwise run() could find no work and return at once.
  std::thread runner([&] { ctx.run(); });
  bool ended = f.wait_for(10s) == std::future_status::ready;
  // Without the stop, join() would wait for an operation that never ends; the throw comes after
  // the join because destroying a joinable thread terminates the program.
  if (!ended) ctx.stop();
  runner.join();
  if (!ended) throw std::runtime_error("the operation never ended");
  return f.get();
}

http::Request request(std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  return req;
}

TEST(BackendDeadlines, EveryEntryPointGivesUpOnASilentBackend) {
  struct Case {
    // Also selects the entry point: the loop below looks at how the name starts.
    const char* name;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"rpc, no answer", 504, "Backend timed out"},
      {"attachment, no head", 504, "Backend timed out"},
      {"admission lookup, no answer", 503, "backend timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend(SILENT);
    auto state = shrunk_state();
    std::string name = c.name;
    http::Response resp;
    if (name.starts_with("rpc")) {
      auto req = request("POST", "/rpc");
      req.body = R"({"jsonrpc":"2.0","id":1,"method":"channel.list"})";
      resp = run(rpc_proxy(req, *state));
    } else if (name.starts_with("attachment")) {
      // No router has matched this request, so the path parameter is put in by hand.
      auto req = request("GET", "/api/attachment/5");
      req.params.emplace_back("id", "5");
      resp = run(attachment_proxy(req, *state));
    } else {
      // The handshake headers are complete, so the 503 expected here is the answer of the
      // admission lookup and not a rejected upgrade.
      auto req = request("GET", "/ws/user/7");
      req.params.emplace_back("user_id", "7");
      req.headers.add("connection", "Upgrade");
      req.headers.add("upgrade", "websocket");
      req.headers.add("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
      req.headers.add("sec-websocket-version", "13");
      req.upgradable = true;
      req.olve_user = "alice";
      resp = run(user_ws_handler(req, state));
    }
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.content_type, http::TEXT_PLAIN);
    EXPECT_EQ(resp.body.bytes(), c.body);
  }
}

TEST(BackendDeadlines, RelaysGiveUpOnASilentBackend) {
  FakeBackend backend(SILENT);
  auto state = shrunk_state();
  auto relay = backend::Deadlines::relay(state->limits);
  // The total bounds the call even though each step alone would wait longer.
  relay.answer = 10s;
  // With both steps at 10 s, the same as the limit in run(), only the total can end the call in
  // time.
  relay.progress = 10s;
  bool timed_out = false;
  auto result = run(backend::rpc_call("typing.relay", boost::json::object{{"caller_id", 1}}, std::nullopt, relay,
                                      &timed_out));
  EXPECT_FALSE(result);
  // A failed result alone could also mean a refused connection; the flag tells the two apart.
  EXPECT_TRUE(timed_out);
  // Nothing comes back to compare: the check is that run() does not throw.
  run(handle_inbound(R"({"type":"typing.start","channel_id":3})", 1, relay));
  run(state->presence.mark(1, true, relay));
  EXPECT_EQ(state->presence.busy_users(), 0u);
  // One connection each for the direct call, the inbound message and the presence mark.
  EXPECT_EQ(backend.accepted(), 3);
}

TEST(BackendDeadlines, AttachmentStreamsWhileBytesKeepComingAndStopsWhenTheyDont) {
  // Ten pieces 60 ms apart: the whole takes four times the progress
  // deadline, but no gap reaches it. Then, for the second case, silence.
  for (bool stall_at_end : {false, true}) {
    SCOPED_TRACE(stall_at_end ? "stalls mid-body" : "keeps moving");
    FakeBackend backend([stall_at_end](int fd) {
      // There is no Content-Length, so the body lasts until the connection closes. In the first
      // case that close is the regular end.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(60ms);
        (void)::send(fd, "0123456789", 10, MSG_NOSIGNAL);
      }
      if (stall_at_end) SILENT(fd);
    });
    auto state = shrunk_state();
    auto req = request("GET", "/api/attachment/5");
    req.params.emplace_back("id", "5");
    // The coroutine reaches its captures through the lambda object, so the lambda has a name and
    // outlives the run.
    auto collect = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
      http::Response resp = co_await attachment_proxy(req, *state);
      EXPECT_EQ(resp.status, 200);
      std::string body;
      // An answer without a stream then fails the size check below instead of dereferencing null.
      if (!resp.stream) co_return std::pair{body, true};
      while (true) {
        auto piece = co_await resp.stream->next();
        // An empty piece ends both a whole body and a broken one; cut_short() tells which it was.
        if (piece.empty()) break;
        body += piece;
      }
      co_return std::pair{body, resp.stream->cut_short()};
    };
    auto [body, cut_short] = run(collect());
    // Ten pieces of ten bytes in both cases: the stall loses nothing that had already arrived.
    EXPECT_EQ(body.size(), 100u);
    EXPECT_EQ(cut_short, stall_at_end);
  }
}

TEST(BackendDeadlines, RpcAnswerBeyondTheCapIs502) {
  FakeBackend backend([](int fd) {
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x');
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  for (std::size_t cap : {4096u, 8192u}) {
    auto state = shrunk_state();
    state->limits.rpc_answer_limit = cap;
    auto req = request("POST", "/rpc");
    http::Response resp = run(rpc_proxy(req, *state));
    // The answer is 19 bytes of head and 5000 of body. One cap lies below both 5000 and 5019 and
    // the other above both, so the outcome is the same whether or not the head counts.
    if (cap < 5019) {
      EXPECT_EQ(resp.status, 502);
      EXPECT_EQ(resp.body.bytes(), "Backend answer too large");
    } else {
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body.size(), 5000u);
    }
  }
}

}  // namespace
}  // namespace olve::routes
