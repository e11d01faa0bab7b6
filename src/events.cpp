/*
 * Turns a JSON envelope into a list of recipient ids and an event body re-encoded in a fixed form,
 * and puts sequence numbers in front of such bodies. decode_envelope() checks the UTF-8, has
 * Reader build a tree of Nodes, picks out the two members it needs and passes the event to
 * decode_event(), which checks and writes the fields that the KINDS table lists for its tag. The
 * body is made without its opening brace; frame_text() adds that together with the number, so one
 * body can be shared by recipients whose numbers differ. Failures come back as a DecodeError
 * holding a text.
 */
#include "events.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace olve::events {
namespace {

// ---------------------------------------------------------------------------
// A strict JSON reader that keeps what re-encoding needs: strings decoded,
// numbers as their original text, object members in order of arrival.

struct Member;

// One parsed value; `type` says which of the other fields count. The vector may name Member before
// it is complete, which is what lets the tree contain itself.
struct Node {
  enum Type : std::uint8_t { null, boolean, number, string, array, object } type = null;
  bool flag = false;
  std::string text;  // number text or decoded string
  std::vector<Member> members;  // objects (key, value); arrays use empty keys
};

// (not a std::pair: a pair of an incomplete Node is ill-formed, which clang
// reports)
struct Member {
  std::string first;  // key
  Node second;        // value
};

// Counts open arrays and objects: 128 nested levels are accepted and the 129th is refused. This
// bounds the recursion of the parser, and also that of write_tree(), which walks the same tree
// afterwards.
constexpr int MAX_DEPTH = 128;

// Good for one document, since `pos_` is not reset. It holds a view, so the input must outlive it.
// The parsing methods return with `pos_` just past what they read, or false with `error` set.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::optional<Node> document() {
    Node n;
    skip_ws();
    if (!value(n, 0)) return std::nullopt;
    skip_ws();
    if (pos_ != in_.size()) return fail("trailing characters");
    return n;
  }

  std::string error;

 private:
  std::nullopt_t fail(const std::string& what) {
    // The first failure is the one kept. The column counts bytes from 1 over the whole input, line
    // breaks included, so a failure at pos_ 0 is column 1.
    if (error.empty()) error = what + " at column " + std::to_string(pos_ + 1);
    return std::nullopt;
  }
  bool failb(const std::string& what) {
    fail(what);
    return false;
  }

  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    // substr() stops at the end of the input, so a cut-off word such as "nul" compares unequal
    // instead of reading past it.
    if (in_.substr(pos_, word.size()) != word) return failb("expected value");
    pos_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. `depth` is the number of containers around this
  // value, so the two container cases pass one more and check it against the limit themselves.
  bool value(Node& n, int depth) {
    if (pos_ >= in_.size()) return failb("EOF while parsing a value");
    char c = in_[pos_];
    switch (c) {
      case 'n': n.type = Node::null; return literal("null");
      case 't': n.type = Node::boolean; n.flag = true; return literal("true");
      case 'f': n.type = Node::boolean; n.flag = false; return literal("false");
      case '"': n.type = Node::string; return string(n.text);
      case '[': return array(n, depth + 1);
      case '{': return object(n, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(n);
        return failb("expected value");
    }
  }

  bool number(Node& n) {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t s = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - s;
    };
    if (in_[pos_] == '-') ++pos_;
    // A leading zero stands alone: "012" is read as the number 0, and the caller then fails on the
    // "12" that follows. A lone "-" has no digits and fails below.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return failb("invalid number");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return failb("invalid number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (digits() == 0) return failb("invalid number");
    }
    n.type = Node::number;
    // Kept as written, so a number inside a free-form field is passed on without rounding: 1.50
    // stays 1.50.
    n.text.assign(in_.substr(start, pos_ - start));
    return true;
  }

  // Expects a code point that is not a surrogate; string() sees to that. For example 0xE9 takes
  // the two-byte branch and becomes C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& v) {
    // Checked once for all four digits, so the loop below can read without testing the end again.
    if (pos_ + 4 > in_.size()) return failb("EOF while parsing a string");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) return failb("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    // Start of the plain bytes not yet copied. They are appended in one go when an escape or the
    // closing quote is reached, so text without escapes takes a single append.
    std::size_t run = pos_;
    while (true) {
      if (pos_ >= in_.size()) return failb("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        out.append(in_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped in JSON. Bytes from 0x80 up pass unchecked, because
      // decode_envelope() has already validated the whole input as UTF-8.
      if (c < 0x20) return failb("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(in_.substr(run, pos_ - run));
      ++pos_;
      if (pos_ >= in_.size()) return failb("EOF while parsing a string");
      char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate may not come first, and below a high one must be followed by a low
          // one. Unpaired halves would otherwise be written out as invalid UTF-8.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return failb("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (in_.substr(pos_, 2) != "\\u") return failb("unexpected end of hex escape");
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return failb("lone leading surrogate in hex escape");
            // Joins the pair, ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return failb("invalid escape");
      }
      run = pos_;
    }
  }

  bool array(Node& n, int depth) {
    if (depth > MAX_DEPTH) return failb("recursion limit exceeded");
    n.type = Node::array;
    ++pos_;
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      // The element is parsed in place, so no subtree is copied. The reference to back() stays
      // valid meanwhile, as nested parsing adds to the element's own members and not to this
      // vector.
      n.members.emplace_back();
      if (!value(n.members.back().second, depth)) return false;
      skip_ws();
      if (pos_ >= in_.size()) return failb("EOF while parsing a list");
      // After a comma the loop demands another value, so "[1,]" fails with "expected value" at the
      // bracket.
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return failb("expected `,` or `]`");
    }
  }

  // Repeated keys are all kept here, in order of arrival. What they mean is settled later:
  // write_tree() keeps the last, while the decoders refuse a repeated field that they look up.
  bool object(Node& n, int depth) {
    if (depth > MAX_DEPTH) return failb("recursion limit exceeded");
    n.type = Node::object;
    ++pos_;
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= in_.size() || in_[pos_] != '"') return failb("key must be a string");
      n.members.emplace_back();
      if (!string(n.members.back().first)) return false;
      skip_ws();
      if (pos_ >= in_.size() || in_[pos_] != ':') return failb("expected `:`");
      ++pos_;
      skip_ws();
      if (!value(n.members.back().second, depth)) return false;
      skip_ws();
      if (pos_ >= in_.size()) return failb("EOF while parsing an object");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return failb("expected `,` or `}`");
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Any-JSON re-encoding: compact, object keys sorted, the last of repeated keys kept.
void write_tree(std::string& out, const Node& n) {
  switch (n.type) {
    case Node::null: out += "null"; break;
    case Node::boolean: out += n.flag ? "true" : "false"; break;
    case Node::number: out += n.text; break;
    case Node::string: json::append_string(out, n.text); break;
    case Node::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < n.members.size(); ++i) {
        if (i) out.push_back(',');
        write_tree(out, n.members[i].second);
      }
      out.push_back(']');
      break;
    }
    case Node::object: {
      std::vector<const Member*> order;
      order.reserve(n.members.size());
      for (const auto& m : n.members) order.push_back(&m);
      // Sorts pointers by the bytes of the decoded keys and leaves the tree as it is. For
      // {"b":1,"a":2,"b":3} the order is a=2, b=1, b=3; the loop skips b=1 and writes
      // {"a":2,"b":3}.
      std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // of equal keys, the stable sort keeps arrival order: take the last
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        // A flag rather than the index decides on the comma, because the entry at index 0 may have
        // been skipped as a repeat.
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, order[i]->first);
        out.push_back(':');
        write_tree(out, order[i]->second);
      }
      out.push_back('}');
      break;
    }
  }
}

// The article is part of the name, so that it fits messages such as "invalid type: a map, expected
// a string".
const char* type_name(const Node& n) {
  switch (n.type) {
    case Node::null: return "null";
    case Node::boolean: return "a boolean";
    case Node::number: return "a number";
    case Node::string: return "a string";
    case Node::array: return "a sequence";
    default: return "a map";
  }
}

// An id: a JSON integer in 0..2^64-1, without fraction or exponent.
std::optional<std::uint64_t> id_of(const Node& n) {
  if (n.type != Node::number) return std::nullopt;
  // Refuses forms that could still denote a whole number, such as 1.0, 1e3 and -0. An id given as
  // a JSON string has already failed the type test.
  if (n.text.find_first_of(".eE-") != std::string::npos) return std::nullopt;
  return parse_u64(n.text);
}

// The optional types accept a member that is absent or null. `any` takes whatever JSON value is
// there, null included, but the member itself must be present.
enum class FieldType : std::uint8_t { id, string, boolean, any, optional_id, optional_string };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

// presence.update fills all four slots. A kind with a fifth field needs this raised first, or its
// row has too many initializers and does not compile.
inline constexpr std::size_t MAX_FIELDS = 4;

struct KindSpec {
  Kind kind;
  std::string_view tag;
  FieldSpec fields[MAX_FIELDS];  // in this order on the wire; unused slots have an empty key
};

// Every kind with its tag and fields, one row per kind in the enum's order.
constexpr KindSpec KINDS[] = {
    {Kind::MessageCreated, "message.created", {{"message", FieldType::any}}},
    {Kind::MessageUpdated, "message.updated", {{"message", FieldType::any}}},
    {Kind::MessageDeleted, "message.deleted", {{"message_id", FieldType::id}, {"channel_id", FieldType::id}}},
    {Kind::MessageReacted,
     "message.reacted",
     {{"message_id", FieldType::id}, {"channel_id", FieldType::id}, {"reactions", FieldType::any}}},
    {Kind::MessagePinUpdated,
     "message.pin_updated",
     {{"message_id", FieldType::id}, {"channel_id", FieldType::id}, {"pinned", FieldType::boolean}}},
    {Kind::TypingStart,
     "typing.start",
     {{"channel_id", FieldType::id}, {"user_id", FieldType::id}, {"user_name", FieldType::string}}},
    {Kind::TypingStop, "typing.stop", {{"channel_id", FieldType::id}, {"user_id", FieldType::id}}},
    {Kind::HuddleStartedOrJoined, "huddle.started_or_joined", {{"room", FieldType::any}}},
    {Kind::HuddleParticipantLeft, "huddle.participant_left", {{"room_id", FieldType::id}, {"user_id", FieldType::id}}},
    {Kind::HuddleEnded, "huddle.ended", {{"room_id", FieldType::id}}},
    {Kind::PresenceUpdate,
     "presence.update",
     {{"user_id", FieldType::id},
      {"status", FieldType::string},
      {"last_seen", FieldType::optional_string},
      {"status_text", FieldType::optional_string}}},
    {Kind::PresenceViewingChannel,
     "presence.viewing_channel",
     {{"user_id", FieldType::id}, {"channel_id", FieldType::optional_id}}},
    {Kind::ReadUpdated,
     "read.updated",
     {{"user_id", FieldType::id}, {"channel_id", FieldType::id}, {"last_read_msg", FieldType::optional_id}}},
    {Kind::MentionCreated, "mention.created", {{"mention", FieldType::any}}},
    {Kind::ChannelAdded, "channel.added", {{"channel", FieldType::any}}},
    {Kind::ChannelUpdated, "channel.updated", {{"channel", FieldType::any}}},
    {Kind::ChannelRemoved, "channel.removed", {{"channel_id", FieldType::id}}},
    {Kind::ChannelMemberLeft, "channel.member_left", {{"channel_id", FieldType::id}, {"user_id", FieldType::id}}},
    {Kind::ChannelArchived, "channel.archived", {{"channel_id", FieldType::id}, {"archived_at", FieldType::string}}},
};

// A row's place is its kind's value, so tag_of and decoding cannot disagree
// with the enum: reordering either one, or leaving a kind out, stops the build.
constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < std::size(KINDS); ++i)
    if (static_cast<std::size_t>(KINDS[i].kind) != i) return false;
  return true;
}
// Both halves are needed: the order check looks at the rows that exist, so a kind missing at the
// end of the table is caught by the count alone.
static_assert(std::size(KINDS) == KIND_COUNT && rows_follow_the_enum());

std::string unknown_variant(const std::string& tag) {
  std::string text = "unknown variant `" + tag + "`, expected one of ";
  bool first = true;
  for (const auto& k : KINDS) {
    if (!first) text += ", ";
    first = false;
    // (appended piece by piece: GCC 12 at -O3 warns falsely on
    // "literal" + std::string here)
    text += '`';
    text += k.tag;
    text += '`';
  }
  return text;
}

// Writes the body from the table row and not from the input, so field order and spacing do not
// depend on the sender. Members that the row does not name are ignored.
Result<UserEvent, DecodeError> decode_event(const Node& obj) {
  if (obj.type != Node::object)
    return DecodeError{std::string("invalid type: ") + type_name(obj) + ", expected internally tagged enum UserEvent"};
  const Node* type = nullptr;
  for (const auto& [k, v] : obj.members)
    if (k == "type") {
      type = &v;
      break;
    }
  if (!type) return DecodeError{"missing field `type`"};
  if (type->type != Node::string)
    return DecodeError{std::string("invalid type: ") + type_name(*type) + ", expected variant identifier"};
  auto it = std::find_if(std::begin(KINDS), std::end(KINDS), [&](const KindSpec& k) { return k.tag == type->text; });
  if (it == std::end(KINDS)) return DecodeError{unknown_variant(type->text)};

  auto body = std::make_shared<std::string>();
  std::string& out = *body;
  out.reserve(64);
  // No opening brace here: write_seq_prefix() supplies it. An event of type huddle.ended with
  // room_id 7 becomes "type":"huddle.ended","room_id":7} and is completed when it is framed.
  out += "\"type\":";
  json::append_string(out, it->tag);
  for (const auto& field : it->fields) {
    if (field.key.empty()) break;
    const Node* value = nullptr;
    // Runs through all members even after a match, which is how a repeated field is noticed.
    for (const auto& [k, v] : obj.members) {
      if (k != field.key) continue;
      if (value) return DecodeError{"duplicate field `" + std::string(field.key) + "`"};
      value = &v;
    }
    bool optional = field.type == FieldType::optional_id || field.type == FieldType::optional_string;
    // Absent and null mean the same for an optional field. For a required one, null goes on to the
    // switch, where `any` writes it and the other types report an error.
    if (!value || (optional && value->type == Node::null)) {
      if (!optional) return DecodeError{"missing field `" + std::string(field.key) + "`"};
      // A presence.update with neither optional field therefore carries "last_seen":null but no
      // status_text at all.
      if (field.key == "status_text") continue;  // left out when none
      out += ",\"";
      out += field.key;
      out += "\":null";
      continue;
    }
    out += ",\"";
    out += field.key;
    out += "\":";
    switch (field.type) {
      case FieldType::id:
      case FieldType::optional_id: {
        auto id = id_of(*value);
        if (!id) return DecodeError{"invalid value for `" + std::string(field.key) + "`, expected u64"};
        // The largest 64-bit number has 20 digits, so to_chars() cannot run out of room and `ec`
        // needs no check.
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *id);
        out.append(digits, end);
        break;
      }
      case FieldType::string:
      case FieldType::optional_string:
        if (value->type != Node::string)
          return DecodeError{std::string("invalid type: ") + type_name(*value) + ", expected a string"};
        json::append_string(out, value->text);
        break;
      case FieldType::boolean:
        if (value->type != Node::boolean)
          return DecodeError{std::string("invalid type: ") + type_name(*value) + ", expected a boolean"};
        out += value->flag ? "true" : "false";
        break;
      case FieldType::any: write_tree(out, *value); break;
    }
  }
  out.push_back('}');
  return UserEvent{it->kind, std::move(body)};
}

}  // namespace

// The kind is used directly as the row index, which the static_assert above makes valid for the
// enum's own values.
std::string_view tag_of(Kind kind) { return KINDS[static_cast<std::size_t>(kind)].tag; }

Result<Envelope, DecodeError> decode_envelope(std::string_view body) {
  // Has to come before parsing: Reader copies string bytes through as they are, so this is what
  // keeps the re-encoded bodies valid UTF-8.
  if (!is_valid_utf8(body)) return DecodeError{"invalid unicode code point"};
  Reader reader(body);
  auto doc = reader.document();
  if (!doc) return DecodeError{reader.error};
  if (doc->type != Node::object)
    return DecodeError{std::string("invalid type: ") + type_name(*doc) + ", expected struct Envelope"};
  const Node* recipients = nullptr;
  const Node* event = nullptr;
  for (const auto& [k, v] : doc->members) {
    // Picks the pointer that this key should fill. Other keys are ignored, even when repeated,
    // while a second `recipients` or `event` is an error.
    const Node** slot = k == "recipients" ? &recipients : k == "event" ? &event : nullptr;
    if (!slot) continue;
    if (*slot) return DecodeError{"duplicate field `" + k + "`"};
    *slot = &v;
  }
  if (!recipients) return DecodeError{"missing field `recipients`"};
  if (!event) return DecodeError{"missing field `event`"};
  if (recipients->type != Node::array)
    return DecodeError{std::string("invalid type: ") + type_name(*recipients) + ", expected a sequence"};
  Envelope env;
  // An empty list is accepted and gives an envelope without recipients. Repeated ids are kept, in
  // the order received.
  env.recipients.reserve(recipients->members.size());
  for (const auto& [k, v] : recipients->members) {
    auto id = id_of(v);
    if (!id) return DecodeError{"invalid value for recipient, expected u64"};
    env.recipients.push_back(*id);
  }
  auto decoded = decode_event(*event);
  if (!decoded) return decoded.error();
  env.event = std::move(*decoded);
  return env;
}

// `out` needs room for 28 bytes: 7 for the opening, up to 20 digits and the comma. Nothing
// terminates the text, so callers must use the returned length: seq 42 writes {"seq":42, and
// returns 10.
std::size_t write_seq_prefix(char* out, std::uint64_t seq) {
  std::memcpy(out, "{\"seq\":", 7);
  auto [end, ec] = std::to_chars(out + 7, out + 27, seq);
  *end = ',';
  return static_cast<std::size_t>(end + 1 - out);
}

std::string encode_seq_event(std::uint64_t seq, const UserEvent& event) {
  // Goes through frame_text() so that both ways of framing give the same bytes.
  return frame_text(SeqEvent{seq, event.body});
}

// Joins prefix and body into one JSON object, such as
// {"seq":42,"type":"huddle.ended","room_id":7}. The body must not be null; it is read and left
// unchanged, so other frames can use it too.
std::string frame_text(const SeqEvent& event) {
  char prefix[MAX_SEQ_PREFIX];
  std::string out(prefix, write_seq_prefix(prefix, event.seq));
  out += *event.body;
  return out;
}

}  // namespace olve::events
