/*
 * Drives the server side of a WebSocket connection over a local socket pair, with no HTTP
 * handshake and no event loop running. Incoming bytes are handed straight to next_message as
 * masked client frames. Outgoing bytes leave through write_now and are read back raw from the
 * client socket with recv. The two directions meet in the connection's control frames: parsing a
 * ping queues a pong, which a later write_now must send between data frames.
 */
#include "http/websocket.hpp"

#include "ws_frames.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

namespace olve::http::ws {
namespace {

namespace asio = boost::asio;

using test::client_frame;

// Member order matters: ctx is built first and destroyed last, so it outlives both sockets that
// refer to it. The connection sits behind a pointer because it can only be made once connect_pair
// has joined its socket to the client.
struct Pair {
  asio::io_context ctx;
  Socket client{ctx};
  std::unique_ptr<Connection> server;
  Pair() {
    Socket s(ctx);
    asio::local::connect_pair(s, client);
    server = std::make_unique<Connection>(UpgradedConnection{std::move(s), {}});
  }
};

// What next_message makes of a byte stream: the messages, then how it ended.
std::string parse_all(Connection& c, std::string bytes) {
  // next_message takes the view by reference and moves its start past what it consumed, so the
  // loop advances without any bookkeeping here.
  std::string_view view(bytes);
  std::string out;
  while (true) {
    Message m;
    Parse p = c.next_message(view, m);
    if (p == Parse::failed) return out + "failed";
    // The leftover size shows that a partial frame stays unconsumed: "hello" makes an 11-byte
    // frame, and cutting it to 8 bytes must leave all 8 for the next read.
    if (p == Parse::incomplete) return out + "incomplete(" + std::to_string(view.size()) + ")";
    out += std::to_string(static_cast<int>(m.kind)) + ":" + m.data + " ";
  }
}

TEST(WebSocketFrames, ParsesMessagesAndRefusesProtocolViolations) {
  std::string long_text(300, 'x');
  // The number before each colon equals the opcode. In the fragment case 0x01 opens a text without
  // FIN, the ping 0x89 is delivered at once as "9:p", and 0x80 ends the text, giving "1:abcd"
  // under the opcode of the first fragment.
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"two texts", client_frame(0x81, "a") + client_frame(0x81, "bc"), "1:a 1:bc incomplete(0)"},
      {"16-bit length", client_frame(0x81, long_text), "1:" + long_text + " incomplete(0)"},
      {"head only", client_frame(0x81, "hello").substr(0, 4), "incomplete(4)"},
      {"payload cut", client_frame(0x81, "a") + client_frame(0x81, "hello").substr(0, 8), "1:a incomplete(8)"},
      {"fragments around a ping",
       client_frame(0x01, "ab") + client_frame(0x89, "p") + client_frame(0x80, "cd"), "9:p 1:abcd incomplete(0)"},
      {"binary, pong, close", client_frame(0x82, "\xff") + client_frame(0x8A, "") + client_frame(0x88, "\x03\xe8"),
       "2:\xff 10: 8:\x03\xe8 incomplete(0)"},
      {"unmasked", client_frame(0x81, "a", false), "failed"},
      {"reserved bit", client_frame(0xC1, "a"), "failed"},
      {"long control frame", client_frame(0x89, std::string(126, 'p')), "failed"},
      {"fragmented control frame", client_frame(0x09, "p"), "failed"},
      {"continuation first", client_frame(0x80, "a"), "failed"},
      {"new message inside a fragmented one", client_frame(0x01, "a") + client_frame(0x81, "b"), "failed"},
      {"text that is not UTF-8", client_frame(0x81, "\xc3\x28"), "failed"},
      {"unknown opcode", client_frame(0x83, "a"), "failed"},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection, since an unfinished fragmented message is remembered
    // between calls and would spill into the next case.
    Pair pair;
    EXPECT_EQ(parse_all(*pair.server, c.bytes), c.expected) << c.name;
  }
}

// Reads the server's frames back: "T<payload>" for text, "P<payload>" for pong.
std::vector<std::string> server_frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 2) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t len = b(1) & 0x7F, head = 2;
    if (len == 126) {
      len = (std::size_t{b(2)} << 8) | b(3);
      head = 4;
    }
    if (bytes.size() < head + len) break;
    // The low four bits are the opcode, 1 for text and 10 for pong; anything else becomes '?' and
    // so fails the comparison with the expected list.
    char tag = (b(0) & 0x0F) == 1 ? 'T' : (b(0) & 0x0F) == 10 ? 'P' : '?';
    out.push_back(tag + std::string(bytes.substr(head, len)));
    bytes.remove_prefix(head + len);
  }
  // A cut or garbled end becomes an extra entry, so a comparison of the lists can't pass over it.
  if (!bytes.empty()) out.push_back("<trailing bytes>");
  return out;
}

TEST(WebSocketFrames, WritesWithoutWaitingKeepTheRestForLater) {
  Pair pair;
  // A small send buffer against about 42 KB of frames forces write_now to stop early, often in the
  // middle of a frame.
  int small = 4096;
  ASSERT_EQ(setsockopt(pair.server->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<Payload> queue;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    // Half of them carry a prefix of their own in front of the body.
    auto body = std::string(700, static_cast<char>('a' + i % 26));
    // Every payload is over 125 bytes, so the two-byte length form is used, and the length must
    // count the prefix too: for i = 1 it is 2 + 700 = 702, sent as 02 BE.
    auto p = Payload::text(std::make_shared<const std::string>(body));
    std::string prefix = i % 2 ? std::to_string(i) + ":" : "";
    std::memcpy(p.prefix, prefix.data(), prefix.size());
    p.prefix_size = static_cast<std::uint8_t>(prefix.size());
    queue.push_back(p);
    expected.push_back("T" + prefix + body);
  }
  // Carries the progress within the front frame from one call to the next, so it must live outside
  // the loop along with the queue.
  std::size_t head_sent = 0;
  std::string received;
  bool pong_queued = false;
  int blocked = 0;
  while (true) {
    Write w = pair.server->write_now(queue, head_sent);
    ASSERT_NE(w, Write::failed);
    if (w == Write::done && queue.empty()) break;
    ++blocked;
    if (!pong_queued && blocked == 2) {
      // A ping arrives while a frame is half written: its pong must wait
      // for the frame boundary.
      std::string ping = client_frame(0x89, "hi");
      std::string_view view(ping);
      Message m;
      ASSERT_EQ(pair.server->next_message(view, m), Parse::message);
      pong_queued = true;
    }
    char buf[1500];
    // This read blocks, which is fine because a write that stopped early has left bytes to
    // collect. Taking at most 1500 frees room for only about two frames, so the writer stalls
    // again and again.
    auto n = ::recv(pair.client.native_handle(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<std::size_t>(n));
  }
  char buf[65536];
  ssize_t n;
  // The last write can finish with bytes still in the socket; MSG_DONTWAIT ends the loop once they
  // are drained instead of hanging.
  while ((n = ::recv(pair.client.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
    received.append(buf, static_cast<std::size_t>(n));
  EXPECT_GT(blocked, 2) << "the socket buffer should have filled";
  auto frames = server_frames(received);
  // The pong's exact place depends on where the buffer filled, so it is found and taken out before
  // the text frames are compared in order. Had it split a frame, the parse would no longer match.
  auto pong = std::find(frames.begin(), frames.end(), "Phi");
  ASSERT_NE(pong, frames.end());
  frames.erase(pong);
  EXPECT_EQ(frames, expected);
  EXPECT_FALSE(pair.server->has_control());
}

TEST(WebSocketFrames, WriteToAClosedPeerFails) {
  Pair pair;
  pair.client.close();
  // Writing to a closed peer raises EPIPE, and also SIGPIPE unless that is suppressed, which by
  // default would end the whole test process instead of returning failed.
  std::vector<Payload> queue{Payload::text(std::make_shared<const std::string>("x"))};
  std::size_t head_sent = 0;
  EXPECT_EQ(pair.server->write_now(queue, head_sent), Write::failed);
}

TEST(WebSocketFrames, CloseIsAnsweredWithThePeersCodeOr1000) {
  struct Case {
    std::string payload;
    std::uint16_t reply;
  };
  // The literals are split before "bye" and "app" because a hex escape would swallow the following
  // b or a as another digit. The zero code needs an explicit length, or the string would end at
  // its first NUL and become the empty case, which expects 1000.
  const Case cases[] = {
      {"", 1000},                        // no code given
      {"\x03\xE9", 1001},                // going away (a page reload)
      {"\x03\xE8" "bye", 1000},          // a reason after the code is not echoed
      {"\x0F\xA0" "app", 4000},          // application codes are echoed
      {"\x0B\xB8", 3000},
      {"\x03", 1002},                    // half a code
      {"\x03\xED", 1002},                // 1005 and 1006 never travel in a frame
      {"\x03\xEE", 1002},
      {std::string("\x00\x00", 2), 1002},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(close_reply_code(c.payload), c.reply) << testing::PrintToString(c.payload);
    Pair pair;
    pair.server->queue_close_reply(c.payload);
    // With no data queued, write_now must still send the waiting close frame.
    std::vector<Payload> none;
    std::size_t head_sent = 0;
    ASSERT_EQ(pair.server->write_now(none, head_sent), Write::done);
    char buf[16];
    auto n = ::recv(pair.client.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    // 0x88 is FIN plus opcode 8, then the length and the code with its high byte first: 1001 goes
    // out as 88 02 03 E9.
    const char expected[] = {static_cast<char>(0x88), 2, static_cast<char>(c.reply >> 8),
                             static_cast<char>(c.reply & 0xFF)};
    // A failed recv returns -1; clamping it to 0 gives an empty string and a plain mismatch
    // instead of a huge size.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), std::string(expected, 4));
  }
}

}  // namespace
}  // namespace olve::http::ws
