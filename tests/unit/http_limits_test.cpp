// Deadlines and body limits of the HTTP layer, with shortened timeouts, over
// a socket pair: stalled bodies, idle HTTP/2 connections, bodies answered
// before they are read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <thread>

#include "http/connection.hpp"

namespace olve::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both ends of one connection on a single thread: the server makes progress only while run() turns
// ctx, so a test calls start(), then alternates send() and run(). ctx is declared first because
// client is built on it and has to be destroyed before it.
struct Client {
  asio::io_context ctx;
  Socket client{ctx};
  RouteTable router;
  Limits limits;
  std::string received;
  bool ended = false;

  Client() {
    // 200 ms lies between the 60 ms pauses of the slow sender and the 600 ms waits of the stall
    // cases, so one setting serves both. Bring these closer together and the tests depend on the
    // machine's load.
    limits.body_progress_timeout = 200ms;
    limits.http2_idle_timeout = 200ms;
    // With the route's limit of 100 this makes three ranges: a body of up to 100 bytes is kept,
    // one of 500 is read and dropped, and one of 5000 is answered without waiting for it.
    limits.discard_body_bytes = 1000;
    // Answers with what it saw of the body.
    router.any("/upload", {.sync = [](Request& req) {
                             return Response::text(200, req.body_over_limit ? "dropped" : "kept " + req.body);
                           },
                           .body_limit = 100});
  }
  // Only queues the server's coroutine; it first runs inside run().
  void start() {
    Socket server(ctx);
    asio::local::connect_pair(server, client);
    asio::co_spawn(ctx, serve_connection(std::move(server), router, limits), asio::detached);
  }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE
    // that would end the test program.
    ASSERT_EQ(::send(client.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Serves for `d`, collecting what the server sends; notes its end.
  void run(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until && !ended) {
      // Short slices let the loop switch between serving and draining the client's end, and notice
      // the close soon after it happens.
      ctx.run_for(5ms);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(client.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
        received.append(buf, static_cast<std::size_t>(n));
      // recv gives 0 on an orderly close. EAGAIN only means nothing is waiting yet; any other
      // error, such as a reset, also counts as the end.
      if (n == 0 || (n < 0 && errno != EAGAIN)) ended = true;
    }
  }
};

TEST(HttpLimits, Http1Bodies) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 60 ms apart
    std::string answer_body;          // of the 200 answer; empty: no answer at all
    bool closed;                      // the connection ends (and an answer says so)
  };
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\n";
  // The slow body takes six pauses of 60 ms, 360 ms in all and more than the 200 ms timeout, so
  // the deadline has to restart with progress. The chunk size 400 is hexadecimal: 1024 bytes, just
  // over the discard size of 1000.
  const Case cases[] = {
      {"a body that stops arriving is given up", {head + "Content-Length: 10\r\n\r\nabc"}, "", true},
      {"a body that arrives slowly is waited for",
       {head + "Content-Length: 6\r\n\r\n", "a", "b", "c", "d", "e", "f"},
       "kept abcdef",
       false},
      {"a body over the discard size is answered before it is read",
       {head + "Content-Length: 5000\r\n\r\n"},
       "dropped",
       true},
      {"a body over the route's limit but small is read and dropped",
       {head + "Content-Length: 500\r\n\r\n" + std::string(500, 'x')},
       "dropped",
       false},
      {"a chunked body over the discard size is answered part-way",
       {head + "Transfer-Encoding: chunked\r\n\r\n", "400\r\n" + std::string(1024, 'x') + "\r\n"},
       "dropped",
       true},
      {"a stalled chunked body is given up", {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.start();
    for (const auto& piece : c.pieces) {
      client.send(piece);
      client.run(60ms);
    }
    client.run(600ms);
    EXPECT_EQ(client.ended, c.closed);
    if (c.answer_body.empty()) {
      EXPECT_EQ(client.received, "");
      continue;
    }
    EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 OK\r\n")) << client.received;
    EXPECT_TRUE(client.received.ends_with("\r\n\r\n" + c.answer_body)) << client.received;
    // The header and the socket must agree: close is announced exactly when the connection really
    // ends.
    EXPECT_EQ(client.received.find("connection: close\r\n") != std::string::npos, c.closed) << client.received;
  }
}

// HTTP/2 frames: 9-byte header, then the payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  // Length (3 bytes) and stream id (4 bytes) go out with the high byte first; a 3-byte payload
  // starts the frame with 00 00 03.
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>(stream >> (8 * i)));
  f.append(payload);
  return f;
}

std::vector<std::uint8_t> frame_types(std::string_view bytes) {
  std::vector<std::uint8_t> types;
  while (bytes.size() >= 9) {
    // The casts to an unsigned byte come before widening; a negative char would otherwise spread
    // its sign over the upper bits of the length.
    std::size_t len = (std::size_t{static_cast<std::uint8_t>(bytes[0])} << 16) |
                      (std::size_t{static_cast<std::uint8_t>(bytes[1])} << 8) | static_cast<std::uint8_t>(bytes[2]);
    types.push_back(static_cast<std::uint8_t>(bytes[3]));
    // The last frame may be cut off in what was received, and removing more than is left would be
    // undefined, hence the min.
    bytes.remove_prefix(std::min(bytes.size(), 9 + len));
  }
  return types;
}

TEST(HttpLimits, Http2ConnectionsThatStallOrIdleGetGoaway) {
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "");
  // POST /upload: :method POST, :scheme http (static table), :path literal.
  const std::string post_head = "\x83\x86\x44\x07/upload";
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds wait;
    bool goaway;
  };
  // Frame type 1 is HEADERS, and its flag 0x4 ends the header block but not the stream, so a body
  // is still due. Type 0 is DATA, where flag 0x1 ends the stream. The last case looks after 100
  // ms, before the 200 ms timeouts can fire.
  const Case cases[] = {
      {"no stream for the idle period", preface, 600ms, true},
      {"a body that stops arriving",
       preface + frame(1, 0x4, 1, post_head) + frame(0, 0, 1, "abc"),
       600ms,
       true},
      {"a finished request, then idle",
       preface + frame(1, 0x4, 1, post_head) + frame(0, 0x1, 1, "abc"),
       600ms,
       true},
      {"a body still arriving is not cut off", preface + frame(1, 0x4, 1, post_head), 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.start();
    client.send(c.sent);
    client.run(c.wait);
    auto types = frame_types(client.received);
    // Frame type 7 is GOAWAY.
    bool goaway = std::find(types.begin(), types.end(), 7) != types.end();
    EXPECT_EQ(goaway, c.goaway);
    EXPECT_EQ(client.ended, c.goaway);
  }
}

}  // namespace
}  // namespace olve::http
