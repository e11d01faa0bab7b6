/*
 * Serves a single-page application's files from disk. serve_dist_index gives the index document or
 * a logged 404, and spa_fallback adds the page headers when that succeeds; dist_assets checks the
 * requested path before it touches the disk, then returns one file. Both get their bytes through
 * read_on_pool and read_file, whose result holds a string either way: index 0 is the content,
 * index 1 the error text. Callers must therefore branch on index(), not on the type.
 */
#include "routes/spa.hpp"

#include "routes/fences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <variant>

#include "common/log.hpp"
#include "common/socket_dir.hpp"
#include "common/text.hpp"
#include "media_type.hpp"
#include "routes/extract.hpp"

namespace asio = boost::asio;

namespace olve::routes {
namespace {

asio::thread_pool& blocking_pool() {
  // Created at the first call, which C++ makes safe against concurrent callers, and shared from
  // then on.
  static asio::thread_pool pool(2);
  return pool;
}

// The whole file, or the operating system's error text.
std::variant<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Both alternatives are std::string, so the index has to be named; a plain conversion would be
  // ambiguous.
  if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, os_error_text(errno));
  std::string data;
  struct stat st{};
  // The size is only a hint for the reservation. The loop below reads until end of file, so a
  // failed fstat or a file that changes length does not cut the content to a stale size.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(std::in_place_index<1>, os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(data));
}

// Reads on the blocking pool, then resumes on the request's own executor.
asio::awaitable<std::variant<std::string, std::string>> read_on_pool(std::string path) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(blocking_pool().get_executor(), asio::use_awaitable);
  auto result = read_file(path);
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

}  // namespace

asio::awaitable<http::Response> serve_dist_index(const std::string& dist) {
  std::string path = socket_dir::path_join(dist, "index.html");
  auto result = co_await read_on_pool(path);
  std::string error;
  if (result.index() == 1) {
    // Both failures, an unreadable file and invalid UTF-8, go on to the same 404; the cause
    // appears only in the log.
    error = std::get<1>(result);
  } else if (!is_valid_utf8(std::get<0>(result))) {
    error = "stream did not contain valid UTF-8";
  } else {
    http::Response r;
    r.content_type = http::TEXT_HTML;
    r.body = http::Body(std::move(std::get<0>(result)));
    co_return r;
  }
  log::warn(log::ROUTES, "dual-mode: failed to read " + path + ": " + error);
  co_return http::Response::text(404, "dist/index.html not found");
}

asio::awaitable<http::Response> dist_assets(http::Request& req, std::shared_ptr<AppState> state) {
  auto path_or = path_text(req, "path");
  if (auto* rejection = std::get_if<http::Response>(&path_or)) co_return std::move(*rejection);
  const std::string& path = std::get<std::string>(path_or);
  if (!state->dist) co_return http::Response::text(404, "no dist configured");
  // Refuses a leading slash and any piece that is exactly "..". For "a/../b" the pieces are "a",
  // then "..", which stops the loop; "a..b" is a single piece and passes. After a trailing slash
  // `start` equals size(), which substr accepts and turns into an empty piece.
  bool escapes = !path.empty() && path.front() == '/';
  for (std::size_t start = 0; !escapes && start <= path.size();) {
    auto slash = path.find('/', start);
    std::string_view piece = std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start);
    if (piece == "..") escapes = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (escapes) co_return http::Response::text(400, "invalid path");
  std::string file = socket_dir::path_join(socket_dir::path_join(*state->dist, "assets"), path);
  auto result = co_await read_on_pool(file);
  // Every read error becomes a 404, whether the file is missing or may not be read, and nothing is
  // logged.
  if (result.index() == 1) co_return http::Response::text(404, "not found");
  http::Response r;
  r.content_type = media_type_for(path);
  r.body = http::Body(std::move(std::get<0>(result)));
  co_return r;
}

asio::awaitable<http::Response> spa_fallback(http::Request&, std::shared_ptr<AppState> state) {
  if (!state->dist) co_return http::Response::text(404, "no route matched");
  http::Response r = co_await serve_dist_index(*state->dist);
  // The status tells the index document from serve_dist_index's plain-text 404, which gets no page
  // headers.
  if (r.status == 200) add_page_headers(r, state->fences.dist_policy);  // the application's page, as on /
  co_return r;
}

}  // namespace olve::routes
