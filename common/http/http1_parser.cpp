/*
 * Turns raw connection bytes into an HTTP/1 request head and then decodes a chunked body.
 * parse_head works on the whole buffer and keeps nothing between calls, so after incomplete the
 * caller passes the same bytes again with more appended. Once it reports complete, head_length
 * marks where the body starts and the other HeadInfo fields say how that body is framed.
 * ChunkedDecoder::feed works the other way round: it keeps its place in member state and takes
 * each piece of input once, reporting in consumed how far it got.
 */
#include "common/http/http1_parser.hpp"

#include "common/text.hpp"

namespace olve::http::h1 {
namespace {

// Bytes allowed in methods and header names. Space, colon, controls and bytes from 0x80 up all
// fail, so neither can hide a separator.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The unsigned parameter matters: as a negative char, bytes from 0x80 up would fail the 0x20 test,
// but here they are accepted.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }
bool is_target_byte(unsigned char c) { return c > 0x20 && c != 0x7F; }

// Does the comma-separated token list `value` hold `token` (ASCII case ignored)?
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (iequals(t, token)) return true;
    // The last item has no comma, and substr has already taken the rest of the value for it.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// One line ending at "\n" (an optional "\r" before it is dropped). Returns
// false when no full line is there yet.
bool next_line(std::string_view bytes, std::size_t& pos, std::string_view& line, bool& bare_cr) {
  auto nl = bytes.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = bytes.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bare_cr = line.find('\r') != std::string_view::npos;
  pos = nl + 1;
  return true;
}

}  // namespace

ParseStatus parse_head(std::string_view bytes, Request& req, HeadInfo& info) {
  // Each attempt starts from scratch, so nothing from an earlier incomplete try remains. The
  // fields are filled along the way and are meaningful only when the result is complete.
  req.reset();
  info = HeadInfo{};
  std::size_t pos = 0;
  // Leading empty lines.
  while (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) {
    if (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] != '\n') return ParseStatus::bad_request;
    ++pos;
  }
  std::string_view limited = bytes.substr(0, MAX_HEAD_BYTES);
  std::string_view line;
  bool bare_cr = false;
  if (!next_line(limited, pos, line, bare_cr)) {
    // Reject what is already visibly wrong instead of waiting for more bytes.
    std::string_view seen = limited.substr(pos);
    // Only the method is checked here, up to the first space or the end of what has arrived. A
    // first byte of 0x16 is refused at once.
    for (unsigned char c : seen.substr(0, seen.find(' ')))
      if (!is_tchar(c)) return ParseStatus::bad_request;
    return bytes.size() >= MAX_HEAD_BYTES ? ParseStatus::too_large : ParseStatus::incomplete;
  }
  if (bare_cr) return ParseStatus::bad_request;

  // Request line: method SP target SP version
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return ParseStatus::bad_request;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return ParseStatus::bad_request;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space counts as the version, so a request line with a third space
  // fails the comparison below.
  std::string_view version = line.substr(sp2 + 1);
  for (unsigned char c : method)
    if (!is_tchar(c)) return ParseStatus::bad_request;
  if (target.empty()) return ParseStatus::bad_request;
  for (unsigned char c : target)
    if (!is_target_byte(c)) return ParseStatus::bad_request;
  // Accepts a path, "*" or an absolute URL. The host:port form used by CONNECT is therefore
  // refused.
  if (target.front() != '/' && target != "*" && target.find("://") == std::string_view::npos)
    return ParseStatus::bad_request;
  if (version == "HTTP/1.1") {
    req.version = Version::http11;
  } else if (version == "HTTP/1.0") {
    req.version = Version::http10;
  } else {
    return ParseStatus::bad_request;
  }
  req.method.assign(method);
  req.target.assign(target);

  // Header lines up to the empty line.
  while (true) {
    if (!next_line(limited, pos, line, bare_cr))
      return bytes.size() >= MAX_HEAD_BYTES ? ParseStatus::too_large : ParseStatus::incomplete;
    if (bare_cr) return ParseStatus::bad_request;
    if (line.empty()) break;
    // Tested before adding, so exactly MAX_HEADERS fields still pass.
    if (req.headers.size() >= MAX_HEADERS) return ParseStatus::too_large;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseStatus::bad_request;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!is_tchar(c)) return ParseStatus::bad_request;  // also refuses space before the colon and folded lines
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (unsigned char c : value)
      if (!is_value_byte(c)) return ParseStatus::bad_request;
    req.headers.add(name, value);
  }
  // Counted from the start of bytes, including any skipped empty lines, so the body begins at this
  // offset.
  info.head_length = pos;

  // Framing and connection handling.
  bool keep_alive = req.version == Version::http11;
  bool have_length = false, have_te = false;
  for (const auto& f : req.headers) {
    if (iequals(f.name, "content-length")) {
      auto n = parse_u64(f.value);
      // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits; a twentieth
      // could overflow.
      if (!n || f.value.front() == '+' || f.value.size() > 19) return ParseStatus::bad_request;
      // Repeated lengths are accepted if they agree: 5 and 5 pass, 5 and 6 do not.
      if (have_length && *n != info.content_length) return ParseStatus::bad_request;
      info.content_length = *n;
      have_length = true;
    } else if (iequals(f.name, "transfer-encoding")) {
      // Chunked must be the sole coding, given once; "gzip, chunked" is refused.
      if (!iequals(f.value, "chunked") || have_te) return ParseStatus::bad_request;
      have_te = true;
    } else if (iequals(f.name, "connection")) {
      if (has_token(f.value, "close")) keep_alive = false;
      if (req.version == Version::http10 && has_token(f.value, "keep-alive")) keep_alive = true;
    } else if (iequals(f.name, "expect")) {
      if (iequals(f.value, "100-continue")) info.expect_continue = true;
    }
  }
  if (have_te) {
    info.chunked = true;
    info.content_length = 0;
    // A length next to a transfer coding is a smuggling pattern: decode by the
    // coding and do not reuse the connection.
    if (have_length) info.must_close = true;
  }
  info.keep_alive = keep_alive && !info.must_close;
  return ParseStatus::complete;
}

// Parses byte by byte, so input may be split anywhere. A null out discards the data but still
// tracks the framing. On bad, consumed is the index of the refused byte; on done, it is just past
// the body, where the next request may begin.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::string* out, std::size_t& consumed) {
  std::size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
      case State::size: {
        int h = hex(c);
        if (h >= 0) {
          // Sixteen hex digits fill 64 bits exactly, so remaining_ cannot overflow. Leading zeros
          // count too.
          if (++size_digits_ > 16) return consumed = i, Status::bad;
          // For "1A", remaining_ goes from 1 to 1 * 16 + 10 = 26.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(h);
          ++i;
        } else if (size_digits_ == 0) {
          return consumed = i, Status::bad;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::size_ext;
          ++i;
        } else if (c == '\r') {
          state_ = State::size_lf;
          ++i;
        } else if (c == '\n') {
          // A size of zero marks the last chunk, after which only trailers follow.
          state_ = remaining_ ? State::data : State::trailer_start;
          ++i;
        } else {
          return consumed = i, Status::bad;
        }
        break;
      }
      case State::size_ext:
        if (c == '\r') state_ = State::size_lf;
        else if (c == '\n') state_ = remaining_ ? State::data : State::trailer_start;
        else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return consumed = i, Status::bad;
        ++i;
        break;
      case State::size_lf:
        if (c != '\n') return consumed = i, Status::bad;
        state_ = remaining_ ? State::data : State::trailer_start;
        ++i;
        break;
      case State::data: {
        // With 10 bytes remaining and 4 in the input, takes 4 and leaves 6 for the next call.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        if (out) out->append(in.data() + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        if (c == '\r') state_ = State::data_lf;
        else if (c == '\n') state_ = State::size, size_digits_ = 0;
        else return consumed = i, Status::bad;
        ++i;
        break;
      case State::data_lf:
        if (c != '\n') return consumed = i, Status::bad;
        state_ = State::size;
        // remaining_ is already zero once the data has been taken, so only the digit count needs
        // resetting.
        size_digits_ = 0;
        ++i;
        break;
      // Start of a line after the last chunk: an empty line ends the body, anything else opens a
      // trailer, which is skipped and never reaches out.
      case State::trailer_start:
        if (c == '\r') {
          state_ = State::final_lf;
        } else if (c == '\n') {
          ++i;
          return consumed = i, Status::done;
        } else {
          state_ = State::trailer_line;
        }
        ++i;
        break;
      case State::trailer_line:
        // The count runs on across trailer lines, so many short ones reach the limit as well as
        // one long one.
        if (++trailer_bytes_ > MAX_HEAD_BYTES) return consumed = i, Status::bad;
        if (c == '\n') state_ = State::trailer_start;
        ++i;
        break;
      case State::trailer_lf:
      case State::final_lf:
        if (c != '\n') return consumed = i, Status::bad;
        ++i;
        return consumed = i, Status::done;
    }
  }
  consumed = i;
  // All input was used but the body has not ended; state_ tells the next call where to resume.
  return Status::need_more;
}

}  // namespace olve::http::h1
