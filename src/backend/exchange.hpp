// One exchange with the backend's rpc.sock: a fresh connection, one
// hand-written HTTP/1.1 request with "Connection: close", the answer read
// until the backend closes. No pooling, no retries, no time limits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace olve::backend {

using Socket = boost::asio::local::stream_protocol::socket;

// Connects to rpc.sock, its path read from the environment afresh. On failure
// the operating system's error text.
boost::asio::awaitable<std::variant<Socket, std::string>> connect_rpc();

// Writes every byte; false on an error or a write that takes nothing.
boost::asio::awaitable<bool> write_all(Socket& socket, std::string_view bytes);
// Both pieces, in order, gathered into as few system calls as the socket allows.
boost::asio::awaitable<bool> write_all(Socket& socket, std::string_view first, std::string_view second);

// Reads until the backend closes. A read error only ends the reading; it is
// reported through `failed`.
boost::asio::awaitable<std::string> read_to_end(Socket& socket, bool* failed = nullptr);

// A present identity header: name as sent to the backend, value as received.
using HeaderLine = std::pair<std::string_view, std::string_view>;

// "NAME: value\r\n" for each line, in order.
void append_header_lines(std::string& out, const std::vector<HeaderLine>& lines);

// "POST /rpc" head for a JSON body of `body_size` bytes, ending in the empty line.
std::string rpc_post_head(std::size_t body_size, const std::vector<HeaderLine>& lines);

}  // namespace olve::backend
