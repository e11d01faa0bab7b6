/*
 * Carries commands and replies over one Redis socket, with a deadline around each step. connect
 * must succeed before send or read_reply; each step arms the timer, and an expiry closes the
 * socket so that the pending operation ends with an error. Bytes received beyond one reply stay in
 * in_ for the next read_reply. A failed step closes the connection, so the caller has to connect
 * again. Steps must not overlap, because they share one timer and one generation counter.
 */
#include "common/redis/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "common/awaitable.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;

namespace olve::redis {

Result<Address> parse_address(std::string_view text) {
  Address a;
  if (text.starts_with("unix:")) text.remove_prefix(5);
  if (text.starts_with("redis://")) text.remove_prefix(8);
  if (text.starts_with("/")) {
    // The path needs room for its terminating zero byte, so a length equal to the array size is
    // already too long.
    if (text.size() >= sizeof(sockaddr_un::sun_path))
      return Result<Address>(boost::system::in_place_error, "redis socket path too long");
    a.unix_path = std::string(text);
    return a;
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto colon = text.rfind(':');
  a.host = std::string(colon == std::string_view::npos ? text : text.substr(0, colon));
  a.port = colon == std::string_view::npos ? "6379" : std::string(text.substr(colon + 1));
  if (a.host.empty() || a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
    return Result<Address>(boost::system::in_place_error,
                           "not a redis address (unix:/path or host:port): " + std::string(text));
  return a;
}

Connection::Connection(const asio::any_io_executor& executor, ReplyLimits limits)
    : socket_(executor), deadline_(executor), limits_(limits) {}

// A step that does not finish in time has its socket closed under it. The
// generation tells an expiry that raced with the step's end (or with the
// object's end) from the current one.
void Connection::arm(std::chrono::milliseconds timeout) {
  timed_out_ = false;
  std::uint64_t mine = ++*generation_;
  deadline_.expires_after(timeout);
  // Cancelling cannot recall a handler that is already queued with success, hence the comparison.
  // The handler holds its own share of the counter and checks it before touching this, which may
  // be gone by then.
  deadline_.async_wait([this, generation = generation_, mine](boost::system::error_code ec) {
    if (ec || *generation != mine) return;
    timed_out_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
}

void Connection::disarm() {
  // timed_out_ stays as it is, because failure reads it after this call.
  ++*generation_;
  deadline_.cancel();
}

Connection::~Connection() { ++*generation_; }

std::string Connection::failure(const boost::system::error_code& ec) const {
  // Comes first, as an expiry shows up in ec only as the abort caused by closing the socket.
  if (timed_out_) return "redis did not answer in time";
  if (ec == asio::error::eof) return "redis closed the connection";
  return os_error_text(ec.value());
}

asio::awaitable<Result<void>> Connection::connect(const Address& address, std::chrono::milliseconds timeout) {
  close();
  // Left-over bytes of an earlier connection would otherwise be taken for replies on this one.
  in_.clear();
  arm(timeout);
  boost::system::error_code ec;
  if (!address.unix_path.empty()) {
    asio::local::stream_protocol::endpoint ep(address.unix_path);
    std::tie(ec) = co_await socket_.async_connect(asio::generic::stream_protocol::endpoint(ep), use_nothrow);
  } else {
    asio::ip::tcp::resolver resolver(socket_.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(address.host, address.port, use_nothrow);
    ec = rec;
    if (!ec) {
      // Stands if the lookup succeeds with an empty list.
      ec = asio::error::host_not_found;
      for (const auto& entry : results) {
        boost::system::error_code ignored;
        // async_connect opens a closed socket for the endpoint's own protocol; one left open by a
        // failed IPv6 attempt would not fit an IPv4 address.
        socket_.close(ignored);
        std::tie(ec) =
            co_await socket_.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()), use_nothrow);
        // After an expiry no timer is running, so a further attempt would have no deadline.
        if (!ec || timed_out_) break;
      }
      if (!ec) {
        int one = 1;
        ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
    }
  }
  disarm();
  if (ec) {
    std::string text = failure(ec);
    close();
    co_return Result<void>(boost::system::in_place_error, std::move(text));
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> Connection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  arm(timeout);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
  disarm();
  if (ec) {
    std::string text = failure(ec);
    close();
    co_return Result<void>(boost::system::in_place_error, std::move(text));
  }
  co_return Result<void>();
}

asio::awaitable<Result<Reply>> Connection::read_reply(std::chrono::milliseconds timeout) {
  arm(timeout);
  std::size_t need = 0;
  while (true) {
    if (!in_.empty() && in_.size() >= need) {
      auto parsed = parse_reply(in_, limits_, &need);
      if (!parsed) {
        disarm();
        close();
        co_return Result<Reply>(boost::system::in_place_error, parsed.error());
      }
      if (*parsed) {
        disarm();
        in_.erase(0, (*parsed)->consumed);
        if (in_.empty() && in_.capacity() > 1 << 20) in_.shrink_to_fit();  // a big reply's buffer is not kept
        co_return std::move((*parsed)->reply);
      }
    }
    // Reads at least 64 KiB, or all that is known to be missing. After "$1000000\r\n" need is 10 +
    // 1000000 + 2 = 1000012; with 65536 bytes held, room becomes 934476, and no parse is tried
    // until need is reached.
    std::size_t room = std::max<std::size_t>(64 * 1024, need > in_.size() ? need - in_.size() : 0);
    std::size_t old = in_.size();
    in_.resize(old + room);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + old, room), use_nothrow);
    in_.resize(old + n);
    if (ec) {
      disarm();
      std::string text = failure(ec);
      close();
      co_return Result<Reply>(boost::system::in_place_error, std::move(text));
    }
  }
}

asio::awaitable<Result<Reply>> Connection::command(const std::vector<std::string_view>& args,
                                                   std::chrono::milliseconds timeout) {
  // The encoded temporary lives until this co_await ends, which send's view relies on. Replies to
  // earlier commands must have been read already, or read_reply returns the oldest of them.
  auto sent = co_await send(encode_command(args), timeout);
  if (!sent) co_return Result<Reply>(boost::system::in_place_error, sent.error());
  co_return co_await read_reply(timeout);
}

void Connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace olve::redis
