// The request and response every handler sees, whichever protocol carried
// the request. Protocol code fills a Request and writes a Response; handlers
// never learn which protocol was used.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olve::http {

struct Field {
  std::string name;
  std::string value;
};

// Header list in arrival order. Slots are reused between requests of one
// connection so a kept-alive connection stops allocating once warm.
class Headers {
 public:
  void clear() { size_ = 0; }
  void add(std::string_view name, std::string_view value);
  std::size_t size() const { return size_; }
  const Field& operator[](std::size_t i) const { return fields_[i]; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }
  // First occurrence, name compared without regard to ASCII case.
  const std::string* find(std::string_view name) const;

 private:
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

enum class Version { http10, http11, http2 };

// A connection taken over after a 101 answer: the socket and whatever bytes
// the client had already sent past the request head.
struct UpgradedConnection {
  boost::asio::local::stream_protocol::socket socket;
  std::string leftover;
};
using UpgradeHandler = std::function<void(UpgradedConnection)>;

struct Request {
  Version version = Version::http11;
  std::string method;
  std::string target;  // as received: path and query
  Headers headers;
  std::string body;
  bool body_over_limit = false;  // the body was longer than the route accepts and was dropped
  bool upgradable = false;       // the connection can be taken over (HTTP/1.1 only)

  // Extensions, filled by the middleware before routing.
  std::string base_path;
  std::optional<std::string> olve_user;

  // Percent-decoded captures of the matched route pattern.
  std::vector<std::pair<std::string_view, std::string>> params;

  std::string_view path() const;
  std::string_view query() const;  // without "?"; empty when there is none
  const std::string* param(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
  void reset();
};

// Response body: owned bytes, or a view of bytes that outlive the response
// (compiled-in data, or a shared immutable buffer kept alive by `keep`).
class Body {
 public:
  Body() = default;
  Body(std::string bytes) : owned_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  static Body view(std::string_view bytes, std::shared_ptr<const void> keep = nullptr) {
    Body b;
    b.view_ = bytes;
    b.keep_ = std::move(keep);
    b.is_view_ = true;
    return b;
  }
  std::string_view bytes() const { return is_view_ ? view_ : std::string_view(owned_); }
  std::size_t size() const { return bytes().size(); }

  // The same bytes also lie in a file (a process-lifetime descriptor) at
  // this offset: HTTP/1.1 can then hand them to the kernel with sendfile
  // instead of copying them into the socket.
  struct FileCopy {
    int fd = -1;
    std::uint64_t offset = 0;
  };
  void set_file_copy(FileCopy copy) { file_copy_ = copy; }
  const FileCopy& file_copy() const { return file_copy_; }

 private:
  std::string owned_;
  std::string_view view_;
  std::shared_ptr<const void> keep_;
  FileCopy file_copy_;
  bool is_view_ = false;
};

// A body produced while it is being sent, for answers too large to hold
// (attachments). The protocol layer pulls one piece at a time, so memory
// stays bounded by one piece per response.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece, valid until the next call; empty once the body ended.
  virtual boost::asio::awaitable<std::string_view> next() = 0;
  // After the end: true when the source stopped early, so the body is incomplete.
  virtual bool cut_short() const = 0;
};

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";
inline constexpr std::string_view TEXT_HTML = "text/html; charset=utf-8";

struct Response {
  std::uint16_t status = 200;
  std::string_view content_type;  // static text; empty: no content-type header
  std::vector<Field> headers;     // further headers, in order
  Body body;
  std::shared_ptr<BodyStream> stream;  // when set, the body comes from here instead of `body`
  UpgradeHandler on_upgrade;           // with status 101: takes the connection over

  static Response text(std::uint16_t status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = TEXT_PLAIN;
    r.body = Body(std::move(body));
    return r;
  }
  static Response json(std::string body) {
    Response r;
    r.content_type = APPLICATION_JSON;
    r.body = Body(std::move(body));
    return r;
  }
};

std::string_view reason_phrase(unsigned status);

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view http_date();

}  // namespace olve::http
