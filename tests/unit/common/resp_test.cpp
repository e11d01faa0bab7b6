/*
 * Checks the RESP reply parser, the command encoder, stream ids and server addresses, mostly with
 * tables of input and expected result. The tests keep three outcomes of parse_reply apart: an
 * error for refused bytes, a success holding nothing while bytes are still missing, and a success
 * holding the reply and the number of bytes it used. Reply trees are turned into short text first,
 * so that a nested reply compares as one string.
 */
#include "common/redis/resp.hpp"

#include <gtest/gtest.h>

#include "common/redis/connection.hpp"

namespace olve::redis {
namespace {

// A reply as short text: kinds and values, arrays in brackets.
std::string show(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Status: return "+" + r.text;
    case Reply::Kind::Error: return "-" + r.text;
    case Reply::Kind::Integer: return ":" + std::to_string(r.integer);
    case Reply::Kind::Bulk: return "$" + r.text;
    // Distinct from an empty bulk string, which shows as a lone dollar sign.
    case Reply::Kind::Nil: return "nil";
    case Reply::Kind::Array: {
      std::string out = "[";
      // Recurses into nested arrays, with a comma before every element but the first.
      for (std::size_t i = 0; i < r.elements.size(); ++i) out += (i ? "," : "") + show(r.elements[i]);
      return out + "]";
    }
  }
  return "?";
}

TEST(RespParse, CompleteRepliesAndWhatTheyConsume) {
  struct Case {
    std::string_view bytes;
    std::string shown;
    // Counts the header and both line ends: for hello that is 4 + 5 + 2 = 11.
    std::size_t consumed;
  } cases[] = {
      {"+OK\r\n", "+OK", 5},
      {"-ERR no such key\r\n", "-ERR no such key", 18},
      {":-12\r\n", ":-12", 6},
      {"$5\r\nhello\r\n", "$hello", 11},
      {"$0\r\n\r\n", "$", 6},
      {"$4\r\na\r\nb\r\n", "$a\r\nb", 10},  // bulk strings are binary: CRLF inside is data
      {"$-1\r\n", "nil", 5},
      {"*-1\r\n", "nil", 5},
      {"*0\r\n", "[]", 4},
      {"*2\r\n$2\r\nid\r\n*2\r\n$1\r\nk\r\n$1\r\nv\r\n", "[$id,[$k,$v]]", 30},
      {"+OK\r\n+NEXT\r\n", "+OK", 5},  // one reply at a time
  };
  for (const auto& c : cases) {
    auto parsed = parse_reply(c.bytes, {});
    // The first check rules out a refusal, the second an incomplete reply.
    ASSERT_TRUE(parsed) << c.bytes;
    ASSERT_TRUE(*parsed) << c.bytes;
    EXPECT_EQ(show((*parsed)->reply), c.shown) << c.bytes;
    EXPECT_EQ((*parsed)->consumed, c.consumed) << c.bytes;
  }
}

TEST(RespParse, IncompleteRepliesWaitAndSayHowFarToRead) {
  const std::string full = "*2\r\n$5\r\nhello\r\n$3\r\nabc\r\n";
  // Covers every proper prefix of the 24 bytes, the empty one included.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::size_t need = 0;
    auto parsed = parse_reply(std::string_view(full).substr(0, n), {}, &need);
    ASSERT_TRUE(parsed) << n;
    EXPECT_FALSE(*parsed) << n;
    // A need no larger than n would leave a reader with nothing to wait for, and one beyond the
    // reply's end could make it wait for bytes that never come.
    EXPECT_GT(need, n) << n;
    EXPECT_LE(need, full.size()) << n;
  }
  std::size_t need = 0;
  auto parsed = parse_reply("$1000\r\nab", {}, &need);
  ASSERT_TRUE(parsed);
  // The header takes 7 bytes and the closing line end 2, which makes 1009.
  EXPECT_EQ(need, 1000u + 7 + 2);  // the whole bulk is known to be needed
}

TEST(RespParse, RefusesWhatIsNotRespOrTooLarge) {
  ReplyLimits small;
  // The limits apply to what a header announces: a bulk of 100 or an array of 5 is refused before
  // any of its content has come.
  small.max_bytes = 64;
  small.max_elements = 4;
  small.max_depth = 2;
  struct Case {
    std::string bytes;
    std::string error_part;
  } cases[] = {
      {"?what\r\n", "not RESP"},
      {":12a\r\n", "integer"},
      {"$-2\r\n", "bulk length"},
      {"$3\r\nabcd\r\n", "bulk end"},
      {"*x\r\n", "array length"},
      {"$100\r\n", "larger than"},
      {"*5\r\n", "too many elements"},
      {"*1\r\n*1\r\n*1\r\n:1\r\n", "nested"},
      {std::string(70, 'a'), "larger than"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_reply(c.bytes, small);
    ASSERT_FALSE(parsed) << c.bytes;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.bytes << ": " << parsed.error();
  }
}

TEST(RespEncode, CommandsAreArraysOfBulkStrings) {
  EXPECT_EQ(encode_command({"XREAD", "COUNT", "64"}), "*3\r\n$5\r\nXREAD\r\n$5\r\nCOUNT\r\n$2\r\n64\r\n");
  // An empty argument keeps its place as a bulk string of length 0.
  EXPECT_EQ(encode_command({"SET", "k", ""}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  // Whatever the argument holds, it comes back whole.
  std::string binary("a\r\n$1\r\n\0b", 10);
  auto parsed = parse_reply("$10\r\n" + binary + "\r\n", {});
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->reply.text, binary);
}

TEST(StreamIds, ParseAndOrderAsRedisDoes) {
  EXPECT_EQ(parse_stream_id("1700000000000-3"), (StreamId{1700000000000, 3}));
  // The part before the dash decides first; the second part matters only when the first ones are
  // equal.
  EXPECT_LT(*parse_stream_id("5-10"), *parse_stream_id("6-0"));
  EXPECT_LT(*parse_stream_id("5-9"), *parse_stream_id("5-10"));  // numbers, not text
  for (std::string_view bad : {"", "5", "-1", "5-", "a-1", "1-b", "1-2-3", " 1-2"})
    EXPECT_FALSE(parse_stream_id(bad)) << bad;
  EXPECT_EQ((StreamId{12, 0}).text(), "12-0");
}

TEST(RedisAddress, UnixPathsAndTcpHosts) {
  struct Case {
    std::string_view text;
    std::string shown;  // empty: refused
  } cases[] = {
      {"unix:/run/redis.sock", "unix:/run/redis.sock"},
      {"/run/redis.sock", "unix:/run/redis.sock"},
      {"127.0.0.1:6380", "127.0.0.1:6380"},
      {"redis://10.0.0.5:7000/", "10.0.0.5:7000"},
      {"redis.internal", "redis.internal:6379"},
      {"host:port", ""},
      {":6379", ""},
      {"", ""},
  };
  // Accepted addresses are compared in their normal form: a bare path gains the unix prefix, a
  // missing port becomes 6379, and the redis scheme and final slash go.
  for (const auto& c : cases) {
    auto a = parse_address(c.text);
    if (c.shown.empty()) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->text(), c.shown) << c.text;
    }
  }
}

}  // namespace
}  // namespace olve::redis
