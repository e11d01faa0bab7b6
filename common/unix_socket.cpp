/*
 * Turns a file path into a listening Unix-domain socket wrapped in a Boost.Asio acceptor. The
 * order matters: the parent directory has to exist before bind, an old entry is unlinked so that
 * bind finds the name free, and the mode can be set only once bind has created the file. A step
 * that fails, the unlink apart, ends the work with an error text.
 */
#include "common/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;

namespace olve {
namespace {

// mkdir -p with mode 0777 less the umask.
int create_directories(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Ancestors come first: for "/a/b/c" the recursion goes down to "/a", then "/a/b" and "/a/b/c"
    // are made on the way back.
    if (int err = create_directories(dir.substr(0, slash))) return err;
  }
  // EEXIST passes because another process may have made the entry since the first stat; the second
  // stat then checks that it is a directory.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // "/x.sock" leaves an empty prefix, which means the root. A bare "x.sock" has already returned
  // empty, which create_directories takes as nothing to do.
  return parent.empty() ? "/" : parent;
}

}  // namespace

Result<UnixAcceptor> bind_unix_socket(asio::io_context& ctx, const std::string& path, std::string_view log_target) {
  if (int err = create_directories(parent_of(path))) return os_error_text(err);

  // Whatever is there is left over from an earlier run: nothing checks that
  // it is a socket or that anyone still listens on it.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {  // follows symbolic links
    if (::unlink(path.c_str()) == 0) {
      log::info(log_target, "Removed stale socket: " + path);
    } else {
      log::warn(log_target, "Failed to remove stale socket " + path + ": " + os_error_text(errno));
    }
  }

  // Bounds the memcpy below and leaves room for the terminating zero, which the zeroed addr
  // supplies.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::string("path must be shorter than SUN_LEN");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return os_error_text(err);
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    ::close(fd);
    return os_error_text(err);
  }
  boost::system::error_code ec;
  UnixAcceptor acceptor(ctx);
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  // After a failed assign the acceptor does not own the descriptor, so it is closed here.
  if (ec) {
    ::close(fd);
    return os_error_text(ec.value());
  }
  return acceptor;
}

}  // namespace olve
