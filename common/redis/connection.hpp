// One connection to a Redis server (a Unix socket or TCP), for the few
// commands the event stream needs: commands written whole, replies read one
// at a time (so several commands can be in flight), every step with a
// deadline, since the server may be slow or gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/redis/resp.hpp"
#include "common/result.hpp"

namespace olve::redis {

// "unix:/path", "/path" (a Unix socket), or "host:port", "redis://host:port"
// (TCP; the port defaults to 6379).
struct Address {
  std::string unix_path;  // empty for TCP
  std::string host;
  std::string port;
  std::string text() const { return unix_path.empty() ? host + ":" + port : "unix:" + unix_path; }
};
Result<Address> parse_address(std::string_view text);

class Connection {
 public:
  explicit Connection(const boost::asio::any_io_executor& executor, ReplyLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::awaitable<Result<void>> connect(const Address& address, std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<void>> send(std::string_view bytes, std::chrono::milliseconds timeout);
  boost::asio::awaitable<Result<Reply>> read_reply(std::chrono::milliseconds timeout);
  // send + read_reply; a reply that is a Redis error is returned as a
  // reply, not as a failure (the connection is still usable).
  boost::asio::awaitable<Result<Reply>> command(const std::vector<std::string_view>& args,
                                                std::chrono::milliseconds timeout);
  void close();
  bool is_open() const { return socket_.is_open(); }

 private:
  void arm(std::chrono::milliseconds timeout);
  void disarm();
  std::string failure(const boost::system::error_code& ec) const;

  boost::asio::generic::stream_protocol::socket socket_;
  boost::asio::steady_timer deadline_;
  ReplyLimits limits_;
  std::string in_;
  bool timed_out_ = false;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace olve::redis
