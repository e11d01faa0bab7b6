/*
 * Sets up a listening UNIX socket and hands accepted connections to the HTTP/1 or HTTP/2 code.
 * Binding comes first and yields an acceptor or an error text; the accept loop then takes that
 * acceptor by reference and spreads connections over the worker contexts. On its worker, a
 * connection is read just far enough to tell the protocols apart, and the bytes consumed on the
 * way travel on with the socket, since they cannot be read from it again.
 */
#include "http/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "http/connection.hpp"
#include "log.hpp"
#include "text.hpp"

namespace asio = boost::asio;

namespace olve::http {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// mkdir -p with mode 0777 less the umask.
int create_directories(const std::string& dir) {
  // An empty path is what a bare file name has as its parent: the current directory, so nothing
  // needs creating.
  if (dir.empty()) return 0;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  auto slash = dir.find_last_of('/');
  // Parents are made first, by recursion: with only /run present, /run/a/b creates /run/a, then
  // /run/a/b. The `slash > 0` test ends the recursion at the root.
  if (slash != std::string::npos && slash > 0) {
    if (int err = create_directories(dir.substr(0, slash))) return err;
  }
  // EEXIST is tolerated because another process may create the directory after the first stat. The
  // stat below then settles whether the name really is a directory.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Gives "/run" for "/run//ui.sock", "/" for "/ui.sock" and an empty string for "ui.sock".
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent.empty() ? "/" : parent;
}

}  // namespace

std::variant<Acceptor, StartupError> bind_ui_socket(asio::io_context& ctx, const std::string& path) {
  if (int err = create_directories(parent_of(path))) return StartupError{os_error_text(err)};

  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {  // follows symbolic links
    if (::unlink(path.c_str()) == 0) {
      log::info(log::MAIN, "Removed stale socket: " + path);
    } else {
      log::warn(log::MAIN, "Failed to remove stale socket " + path + ": " + os_error_text(errno));
    }
  }

  // A path that fills sun_path is refused too, so that one byte of the zeroed array remains as the
  // terminator after the memcpy.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return StartupError{"path must be shorter than SUN_LEN"};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return StartupError{os_error_text(errno)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    return StartupError{os_error_text(err)};
  }
  // bind creates the socket file with a mode shaped by the umask; this sets it to read and write
  // for owner and group, whatever the umask was.
  if (::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    ::close(fd);
    return StartupError{os_error_text(err)};
  }
  boost::system::error_code ec;
  Acceptor acceptor(ctx);
  // On success the acceptor owns the descriptor and closes it; on failure it is still ours to
  // close.
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return StartupError{os_error_text(ec.value())};
  }
  return acceptor;
}

namespace {

// What the detection deadline may touch. The timer's handler holds it by a
// shared reference: once the handler is queued, cancelling the timer cannot
// stop it, so it must never reach into the coroutine's frame, which may be
// gone by the time it runs.
struct DetectionWatch {
  Socket* socket;  // cleared once detection is over
  bool timed_out = false;
};

}  // namespace

asio::awaitable<void> serve_connection(Socket socket, const Router& router, const Limits& limits) {
  // Protocol detection: read until the bytes either are the HTTP/2 preface or
  // cannot become it. A silent client is dropped after the head timeout.
  auto watch = std::make_shared<DetectionWatch>(DetectionWatch{&socket});
  asio::steady_timer timer(socket.get_executor());
  // Armed once for the whole detection, not per read, so a client sending the preface byte by byte
  // gets no extra time.
  timer.expires_after(limits.request_head_timeout);
  timer.async_wait([watch](boost::system::error_code ec) {
    if (ec || !watch->socket) return;
    watch->timed_out = true;
    boost::system::error_code ignored;
    watch->socket->cancel(ignored);
  });
  // Runs on every way out of the detection block, exceptions included, and before the socket is
  // moved to a protocol handler. Without it, the deadline could cancel operations through a
  // pointer to a moved-from or destroyed socket.
  struct Disarm {
    DetectionWatch& watch;
    asio::steady_timer& timer;
    ~Disarm() {
      watch.socket = nullptr;
      timer.cancel();
    }
  };
  std::string prefix;
  bool http2 = false;
  {
    Disarm disarm{*watch, timer};
    while (true) {
      std::size_t old = prefix.size();
      prefix.resize(old + 4096);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(prefix.data() + old, 4096), use_nothrow);
      prefix.resize(old + n);
      // The flag is checked besides the error because a read may already have completed when the
      // deadline fires; cancel then has nothing to stop and `ec` stays clear.
      if (ec || n == 0 || watch->timed_out) co_return;
      // Compares only what has arrived: "PRI" matches so far and reads on, "GET" differs at once
      // and means HTTP/1. HTTP/2 is settled when all 24 preface bytes match; more may follow them
      // in `prefix`.
      std::size_t cmp = std::min(prefix.size(), H2_PREFACE.size());
      if (std::string_view(prefix).substr(0, cmp) != H2_PREFACE.substr(0, cmp)) break;
      if (prefix.size() >= H2_PREFACE.size()) {
        http2 = true;
        break;
      }
    }
  }
  if (http2)
    co_await serve_http2(std::move(socket), std::move(prefix), router, limits);
  else
    co_await serve_http1(std::move(socket), std::move(prefix), router, limits);
}

asio::awaitable<void> accept_loop(Acceptor& acceptor, std::vector<asio::io_context*> workers,
                                  std::shared_ptr<const Router> router) {
  std::size_t next = 0;
  asio::steady_timer pause(acceptor.get_executor());
  while (true) {
    asio::io_context& target = *workers[next];
    // Round robin: three workers are used as 0, 1, 2, 0. `workers` must not be empty, and a failed
    // accept still uses up its turn.
    next = (next + 1) % workers.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_nothrow);
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset)
        continue;
      log::error(log::MAIN, "accept error: " + os_error_text(ec.value()));
      // Other errors may persist, such as running out of descriptors, so the pause keeps the loop
      // from spinning and flooding the log.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    asio::co_spawn(target, serve_connection(std::move(socket), *router),
                   [router](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::debug(log::HTTP, "connection ended", {{"error", ex.what()}});
                     }
                   });
  }
}

}  // namespace olve::http
