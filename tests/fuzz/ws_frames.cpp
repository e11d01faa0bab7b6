// The WebSocket frame parser on bytes from a browser: frames cut across
// reads at places the input chooses, fragmented messages, control frames
// between fragments. The messages taken must not depend on the cuts.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/websocket.hpp"

namespace asio = boost::asio;
using namespace olve::http;

namespace {

asio::io_context ctx;

// The messages and how the stream ended, reading `in` in pieces of `piece`.
std::string parse(std::string_view in, std::size_t piece) {
  ws::Socket server(ctx), client(ctx);
  asio::local::connect_pair(server, client);
  ws::Connection conn(UpgradedConnection{std::move(server), {}});
  std::string buffer, out;
  std::size_t at = 0;
  while (at < in.size()) {
    std::size_t n = std::min(piece, in.size() - at);
    buffer.append(in.substr(at, n));
    at += n;
    std::string_view view(buffer);
    while (true) {
      ws::Message m;
      auto p = conn.next_message(view, m);
      if (p == ws::Parse::failed) return out + "|failed";
      if (p == ws::Parse::too_big) return out + "|too big";  // the connection closes with 1009
      if (p == ws::Parse::incomplete) break;
      out += std::to_string(static_cast<int>(m.kind)) + ":" + std::to_string(m.data.size()) + ":" + m.data + ";";
    }
    buffer.erase(0, buffer.size() - view.size());
  }
  // The pongs queued for pings go out at the next write.
  std::vector<ws::Payload> none;
  std::size_t head_sent = 0;
  (void)conn.write_now(none, head_sent);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (parse(in, in.size() + 1) != parse(in, data[0] % 32 + 1)) __builtin_trap();
  (void)ws::close_reply_code(in.substr(0, 2));
  return 0;
}
