/*
 * Encodes Redis commands and decodes replies from a byte buffer that may end anywhere. parse_reply
 * runs a fresh Parser from the first byte on each call, so nothing is carried over from an
 * incomplete attempt except the length reported through need. The caller keeps its bytes, appends
 * more and calls again, then drops the consumed count once a reply is complete. Sizes announced by
 * the server are checked against ReplyLimits before memory is reserved for them.
 */
#include "common/redis/resp.hpp"

#include <charconv>

namespace olve::redis {

// Lengths count bytes, so arguments may hold CRLF or zero bytes. {"GET", "a"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\na\r\n".
void append_command(std::string& out, const std::vector<std::string_view>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (auto arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

std::string encode_command(const std::vector<std::string_view>& args) {
  std::string out;
  append_command(out, args);
  return out;
}

namespace {

struct Parser {
  std::string_view bytes;
  const ReplyLimits& limits;
  std::size_t pos = 0;
  // Counts over the whole reply, nested arrays included, so many small arrays cannot get round the
  // limit.
  std::size_t elements = 0;
  std::size_t need = 0;  // total length known to be needed when incomplete
  std::string error;

  enum class Step { Done, Incomplete, Failed };

  Step fail(std::string text) {
    error = std::move(text);
    return Step::Failed;
  }

  // The line from pos up to CRLF (excluded); pos moves past the CRLF.
  Step line(std::string_view& out) {
    auto end = bytes.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // Without this bound, a peer that never sends CRLF would keep the parse incomplete while the
      // buffer grows.
      if (bytes.size() - pos > 64 * 1024) return fail("RESP line too long");
      return Step::Incomplete;
    }
    out = bytes.substr(pos, end - pos);
    pos = end + 2;
    return Step::Done;
  }

  static bool to_int(std::string_view s, std::int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole text: "12x" is refused, as is a value outside 64 bits.
    return ec == std::errc{} && p == s.data() + s.size();
  }

  Step value(Reply& out, std::size_t depth) {
    if (pos >= bytes.size()) return Step::Incomplete;
    if (pos > limits.max_bytes) return fail("redis reply larger than " + std::to_string(limits.max_bytes) + " bytes");
    char type = bytes[pos++];
    std::string_view text;
    if (Step s = line(text); s != Step::Done) return s;
    switch (type) {
      case '+':
        out.kind = Reply::Kind::Status;
        out.text.assign(text);
        return Step::Done;
      case '-':
        out.kind = Reply::Kind::Error;
        out.text.assign(text);
        return Step::Done;
      case ':':
        out.kind = Reply::Kind::Integer;
        if (!to_int(text, out.integer)) return fail("bad RESP integer");
        return Step::Done;
      case '$': {
        std::int64_t n = 0;
        if (!to_int(text, n) || n < -1) return fail("bad RESP bulk length");
        if (n == -1) {
          out.kind = Reply::Kind::Nil;
          return Step::Done;
        }
        auto len = static_cast<std::size_t>(n);
        // len is tested alone first, so that the sum after it cannot wrap round.
        if (len > limits.max_bytes || pos + len > limits.max_bytes)
          return fail("redis reply larger than " + std::to_string(limits.max_bytes) + " bytes");
        if (bytes.size() < pos + len + 2) {
          // For "$5\r\nhel" the header takes 4 bytes, so need is 4 + 5 + 2 = 11 while 7 are
          // present.
          need = pos + len + 2;
          return Step::Incomplete;
        }
        if (bytes.substr(pos + len, 2) != "\r\n") return fail("bad RESP bulk end");
        out.kind = Reply::Kind::Bulk;
        out.text.assign(bytes.substr(pos, len));
        pos += len + 2;
        return Step::Done;
      }
      case '*': {
        std::int64_t n = 0;
        if (!to_int(text, n) || n < -1) return fail("bad RESP array length");
        if (n == -1) {
          out.kind = Reply::Kind::Nil;
          return Step::Done;
        }
        // The outermost array has depth 0, so max_depth is the number of arrays that may nest. It
        // also bounds the recursion below.
        if (depth >= limits.max_depth) return fail("redis reply nested too deeply");
        elements += static_cast<std::size_t>(n);
        // Must come before the resize, which would otherwise allocate whatever count the server
        // announces. A count of 0 passes and gives an empty Array, distinct from the Nil of -1.
        if (elements > limits.max_elements) return fail("redis reply has too many elements");
        out.kind = Reply::Kind::Array;
        out.elements.resize(static_cast<std::size_t>(n));
        for (auto& e : out.elements)
          if (Step s = value(e, depth + 1); s != Step::Done) return s;
        return Step::Done;
      }
      default: return fail("not RESP: unexpected byte " + std::to_string(static_cast<unsigned char>(type)));
    }
  }
};

}  // namespace

// Returns a reply, an empty optional when more bytes are needed, or an error when the bytes cannot
// become an acceptable reply. Bytes after the first reply are left alone.
Result<std::optional<Parsed>> parse_reply(std::string_view bytes, const ReplyLimits& limits, std::size_t* need) {
  Parser p{bytes, limits};
  Parsed parsed;
  switch (p.value(parsed.reply, 0)) {
    case Parser::Step::Done: parsed.consumed = p.pos; return std::optional<Parsed>(std::move(parsed));
    case Parser::Step::Incomplete:
      // p.need stays 0 unless a bulk body was cut short. "*2\r\n:1\r\n" lacks its second element,
      // so the 8 bytes give 9: any further byte is worth another try.
      if (need) *need = std::max(p.need, bytes.size() + 1);
      if (bytes.size() > limits.max_bytes)
        return Result<std::optional<Parsed>>(boost::system::in_place_error,
                                             "redis reply larger than " + std::to_string(limits.max_bytes) + " bytes");
      return std::optional<Parsed>();
    case Parser::Step::Failed: break;
  }
  return Result<std::optional<Parsed>>(boost::system::in_place_error, std::move(p.error));
}

std::optional<StreamId> parse_stream_id(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return std::nullopt;
  StreamId id;
  auto a = text.substr(0, dash), b = text.substr(dash + 1);
  auto [p1, e1] = std::from_chars(a.data(), a.data() + a.size(), id.ms);
  auto [p2, e2] = std::from_chars(b.data(), b.data() + b.size(), id.seq);
  // Both parts must be used up entirely: "5-3" is accepted, "5-3-1" is not, because "-1" is left
  // over.
  if (e1 != std::errc{} || p1 != a.data() + a.size() || e2 != std::errc{} || p2 != b.data() + b.size())
    return std::nullopt;
  return id;
}

}  // namespace olve::redis
