/*
 * Opens a connection to the backend's Unix socket, sends one HTTP/1.1 POST and collects the raw
 * answer, in coroutines that report socket errors through their return values. A caller connects
 * first, builds the head from the size of the finished body, writes both together and then reads
 * to the end. The head asks the backend to close the connection, and read_to_end depends on that
 * close to know that the answer has ended.
 */
#include "backend/exchange.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <charconv>
#include <memory>

#include "common/socket_dir.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;

namespace olve::backend {
namespace {
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::variant<Socket, std::string>> connect_rpc() {
  auto executor = co_await asio::this_coro::executor;
  std::string path = socket_dir::rpc_sock_path();
  // sun_path must also hold the terminating zero, so a path that fills the array is refused too:
  // with Linux's 108 bytes the longest accepted path has 107. The endpoint constructor would throw
  // on a longer one.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return std::string("path must be shorter than SUN_LEN");
  Socket socket(executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_nothrow);
  if (ec) co_return os_error_text(ec.value());
  co_return std::move(socket);
}

asio::awaitable<bool> write_all(Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await socket.async_write_some(asio::buffer(bytes), use_nothrow);
    if (ec || n == 0) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

asio::awaitable<bool> write_all(Socket& socket, std::string_view first, std::string_view second) {
  while (!first.empty()) {
    std::array<asio::const_buffer, 2> pieces{asio::buffer(first), asio::buffer(second)};
    auto [ec, n] = co_await socket.async_write_some(pieces, use_nothrow);
    if (ec || n == 0) co_return false;
    // One write may end inside either piece. With 100 bytes in first, n = 130 takes all 100 and
    // then 30 from second, while n = 40 shortens only first and the loop runs again.
    std::size_t from_first = std::min(n, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(n - from_first);
  }
  co_return co_await write_all(socket, second);
}

asio::awaitable<std::string> read_to_end(Socket& socket, bool* failed) {
  // Reads land in a scratch buffer that is never zero-filled; only the bytes
  // received are appended.
  constexpr std::size_t CHUNK = 16 * 1024;
  auto scratch = std::make_unique_for_overwrite<char[]>(CHUNK);
  std::string data;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch.get(), CHUNK), use_nothrow);
    // Appended before ec is examined, so bytes that arrive together with an error are kept; at end
    // of file n is 0.
    data.append(scratch.get(), n);
    if (ec) {
      if (ec != asio::error::eof && failed) *failed = true;
      co_return data;
    }
  }
}

void append_header_lines(std::string& out, const std::vector<HeaderLine>& lines) {
  for (const auto& [name, value] : lines) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

std::string rpc_post_head(std::size_t body_size, const std::vector<HeaderLine>& lines) {
  char digits[24];
  // A 64-bit size has at most 20 digits, so the 24 characters suffice and ec needs no check.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size);
  std::string head =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: ";
  head.append(digits, end);
  head += "\r\nConnection: close\r\n";
  append_header_lines(head, lines);
  head += "\r\n";
  return head;
}

}  // namespace olve::backend
