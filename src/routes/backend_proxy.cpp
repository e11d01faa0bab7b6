/*
 * Carries two kinds of browser request to the backend, each over a link of its own, and turns what
 * comes back into the browser's answer. Both handlers send the caller's identity headers, and
 * answer 504 once the link has timed out and 502 when the backend can't be reached or its answer
 * can't be used. The RPC path reads the whole answer into memory and keeps only the part after the
 * head. The attachment path reads just the head, builds status and headers from it, then hands the
 * link to a body stream that reads the rest on demand.
 */
#include "routes/backend_proxy.hpp"

#include <charconv>
#include <memory>

#include "backend/exchange.hpp"
#include "routes/extract.hpp"
#include "routes/fences.hpp"
#include "routes/middleware.hpp"
#include "common/text.hpp"

namespace asio = boost::asio;

namespace olve::routes {
namespace {

struct Forwarded {
  std::string_view request_name;
  std::string_view backend_name;
};

// Left is the name looked up in the browser's request, right the spelling written to the backend.
// A browser header missing here is not passed on, apart from If-None-Match for attachments.
constexpr Forwarded IDENTITY_HEADERS[] = {
    {"x-olve-user", "X-Olve-User"},
    {"x-olve-context", "X-Olve-Context"},
    {"x-olve-claims", "X-Olve-Claims"},
    {"x-proxy-auth-method", "X-Proxy-Auth-Method"},
};

std::vector<backend::HeaderLine> present_headers(const http::Request& req, bool with_if_none_match) {
  std::vector<backend::HeaderLine> lines;
  for (const auto& h : IDENTITY_HEADERS)
    if (auto value = usable_header(req.headers, h.request_name)) lines.emplace_back(h.backend_name, *value);
  // Only the attachment path asks for this: it can pass a 304 on to the browser, while the RPC
  // path drops the backend's status line.
  if (with_if_none_match)
    if (auto value = usable_header(req.headers, "if-none-match")) lines.emplace_back("If-None-Match", *value);
  return lines;
}

http::Response bad_gateway(std::string text) { return http::Response::text(502, std::move(text)); }

constexpr std::string_view SEPARATOR = "\r\n\r\n";

// Second white-space separated word of the status line as a status code in
// 100-999; anything else is 502.
std::uint16_t status_of(std::string_view first_line) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  auto word = [&]() -> std::string_view {
    while (i < first_line.size() && is_space(first_line[i])) ++i;
    std::size_t start = i;
    while (i < first_line.size() && !is_space(first_line[i])) ++i;
    return first_line.substr(start, i - start);
  };
  // Skips the protocol version. "HTTP/1.1 206 Partial Content" then yields "206"; a line of one
  // word yields an empty code and so 502.
  word();
  std::string_view code = word();
  auto n = parse_u64(code);
  if (!n || *n > 65535 || *n < 100 || *n > 999) return 502;
  return static_cast<std::uint16_t>(*n);
}

bool valid_header_value(std::string_view v) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, compare
  // below 0x20 and make every non-ASCII value invalid.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Backend headers outside this list are dropped. The browser gets the lower-case spelling used
// here, whatever case the backend wrote.
constexpr std::string_view COPIED_HEADERS[] = {"etag", "content-type", "cache-control", "content-length",
                                               "content-disposition"};

// The attachment body after the head: first what came with the head, then
// the rest of the backend connection, one read at a time; it goes on as
// long as bytes keep coming (the progress deadline).
class BackendBody : public http::BodyStream {
 public:
  BackendBody(backend::Link link, std::string first) : link_(std::move(link)), first_(std::move(first)) {}

  // The returned view points into first_ or buffer_, so it holds only until the next call. An
  // empty view means the end, which is why an empty first_ falls through to a read instead of
  // being returned.
  asio::awaitable<std::string_view> next() override {
    if (!first_sent_) {
      first_sent_ = true;
      if (!first_.empty()) co_return std::string_view(first_);
    }
    // The caller is done with the first piece once it asks for more, so its memory is released
    // before the rest of the download.
    first_.clear();
    first_.shrink_to_fit();
    if (ended_) co_return std::string_view();
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    auto read = co_await link_.read_some(buffer_.get(), BUFFER_SIZE);
    // ended_ keeps later calls off the closed link, and cut_short_ lets the caller tell a failed
    // read from a normal close.
    if (read.ended) {
      ended_ = true;
      cut_short_ = read.failed;
      link_.close();
      co_return std::string_view();
    }
    co_return std::string_view(buffer_.get(), read.size);
  }

  bool cut_short() const override { return cut_short_; }

 private:
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;
  backend::Link link_;
  std::string first_;
  std::unique_ptr<char[]> buffer_;
  bool first_sent_ = false;
  bool ended_ = false;
  bool cut_short_ = false;
};

// Reads the backend's answer up to the end of its head. Returns the bytes
// read so far and where the head separator is; without one the whole
// answer up to the close (or the deadline) has been read.
asio::awaitable<std::pair<std::string, std::size_t>> read_head(backend::Link& link, std::size_t limit) {
  constexpr std::size_t CHUNK = 16 * 1024;
  auto scratch = std::make_unique_for_overwrite<char[]>(CHUNK);
  std::string data;
  std::size_t searched = 0;
  while (true) {
    auto read = co_await link.read_some(scratch.get(), CHUNK);
    if (read.ended) co_return std::pair{std::move(data), std::string::npos};
    data.append(scratch.get(), read.size);
    auto sep = data.find(SEPARATOR, searched);
    if (sep != std::string::npos) {
      link.head_received();
      co_return std::pair{std::move(data), sep};
    }
    // Checked after the search, so a separator in the newest chunk still counts, and data can
    // exceed the limit by up to one chunk.
    if (data.size() > limit) co_return std::pair{std::move(data), std::string::npos};
    // Steps back three bytes because the four-byte separator may be split between reads. With 100
    // bytes ending in "\r\n\r", the next search starts at 97 and finds the separator when "\n"
    // arrives.
    searched = data.size() >= 3 ? data.size() - 3 : 0;
  }
}

http::Response timed_out() { return http::Response::text(504, "Backend timed out"); }

}  // namespace

// The first line gives the status; after it, a line without ": " is skipped and a copied header
// that occurs twice is added twice.
http::Response attachment_answer_head(std::string_view head_bytes) {
  std::string head = utf8_lossy(head_bytes);
  http::Response resp;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    auto nl = head.find('\n', line_start);
    std::string_view line = std::string_view(head).substr(line_start, nl == std::string::npos ? nl : nl - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      resp.status = status_of(line);
      first = false;
    } else if (auto colon = line.find(": "); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 2);
      for (std::string_view copied : COPIED_HEADERS) {
        if (!iequals(name, copied)) continue;
        // One bad value discards the status and headers gathered so far. The 502 with a plain-text
        // type is the mark attachment_proxy looks for.
        if (!valid_header_value(value)) {
          http::Response invalid;
          invalid.status = 502;
          invalid.content_type = http::TEXT_PLAIN;
          return invalid;
        }
        resp.headers.push_back({std::string(copied), std::string(value)});
        break;
      }
    }
    // The caller cuts the head before the separator, so the last line has no newline and ends the
    // loop here.
    if (nl == std::string::npos) break;
    line_start = nl + 1;
  }
  return resp;
}

asio::awaitable<http::Response> rpc_proxy(http::Request& req, const AppState& state) {
  if (auto refusal = state.fences.refuse_cross_origin(req)) co_return std::move(*refusal);
  auto lines = present_headers(req, false);
  std::string_view body = req.body_over_limit ? std::string_view() : std::string_view(req.body);

  auto connected = co_await backend::Link::open(backend::Deadlines::request(state.limits));
  if (auto* err = std::get_if<backend::ConnectError>(&connected))
    co_return err->timed_out ? timed_out() : bad_gateway("Backend unavailable: " + err->text);
  auto& link = std::get<backend::Link>(connected);

  std::string head = backend::rpc_post_head(body.size(), lines);
  if (!co_await link.write_all(head, body)) co_return link.timed_out() ? timed_out() : bad_gateway("Write failed");

  auto answer = co_await backend::read_to_end(link, state.limits.rpc_answer_limit);
  // Tested before the answer is examined: one cut off by the deadline may also lack a separator
  // and would be reported as 502 instead of 504.
  if (link.timed_out()) co_return timed_out();
  if (answer.too_large) co_return bad_gateway("Backend answer too large");
  auto sep = answer.bytes.find(SEPARATOR);
  if (sep == std::string::npos) co_return bad_gateway("Invalid response from backend");
  answer.bytes.erase(0, sep + SEPARATOR.size());
  co_return http::Response::json(std::move(answer.bytes));
}

asio::awaitable<http::Response> attachment_proxy(http::Request& req, const AppState& state) {
  auto id = path_u64(req, "id");
  if (auto* rejection = std::get_if<http::Response>(&id)) co_return std::move(*rejection);
  auto lines = present_headers(req, true);

  auto connected = co_await backend::Link::open(backend::Deadlines::request(state.limits));
  if (auto* err = std::get_if<backend::ConnectError>(&connected))
    co_return err->timed_out ? timed_out() : bad_gateway("Backend unavailable: " + err->text);
  auto& link = std::get<backend::Link>(connected);

  // The largest 64-bit number has 20 digits, so the conversion can't run out of room and ec needs
  // no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, std::get<std::uint64_t>(id));
  std::string request = "GET /api/attachment/";
  request.append(digits, end);
  request += " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  backend::append_header_lines(request, lines);
  request += "\r\n";
  if (!co_await link.write_all(request)) co_return link.timed_out() ? timed_out() : bad_gateway("Write failed");

  // A head is a few hundred bytes; the request head limit bounds a backend
  // that never ends one.
  auto [data, sep] = co_await read_head(link, state.limits.max_head_bytes);
  if (link.timed_out()) co_return timed_out();
  if (sep == std::string::npos) co_return bad_gateway("Invalid response");

  http::Response resp = attachment_answer_head(std::string_view(data).substr(0, sep));
  if (resp.status == 502 && resp.content_type == http::TEXT_PLAIN) co_return resp;  // unusable header value
  add_attachment_headers(resp);

  std::string rest = data.substr(sep + SEPARATOR.size());
  data.clear();
  data.shrink_to_fit();
  // The link moves into the stream, which keeps the connection open after this coroutine returns;
  // link must not be used past this point.
  resp.stream = std::make_shared<BackendBody>(std::move(link), std::move(rest));
  co_return resp;
}

}  // namespace olve::routes
