/*
 * Checks how parse_head classifies and splits a request head, and how ChunkedDecoder takes a
 * chunked body apart. The head tests are tables: a row's bytes go through one parse_head call, and
 * the returned status, or what the call left in Request and HeadInfo, is compared with the row.
 * One Request and HeadInfo pair is reused for all calls in a test, so results must not depend on
 * an earlier parse. The decoder test builds a new decoder per input, because a decoder carries its
 * position from one feed to the next.
 */
#include "common/http/http1_parser.hpp"

#include <gtest/gtest.h>

namespace olve::http::h1 {
namespace {

TEST(Http1Head, Outcomes) {
  struct Case {
    std::string bytes;
    ParseStatus status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::complete},
      {"GET / HTTP/1.1\nHost: x\n\n", ParseStatus::complete},
      {"\r\nGET / HTTP/1.0\r\n\r\n", ParseStatus::complete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::incomplete},
      {"GE", ParseStatus::incomplete},
      {"", ParseStatus::incomplete},
      {"G\x01T / HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"\x16\x03\x01\x02", ParseStatus::bad_request},
      {"GET / HTTP/1.1 extra\r\n\r\n", ParseStatus::bad_request},
      {"GET /\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/2.0\r\n\r\n", ParseStatus::bad_request},
      {"GET  / HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"GET nopath HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", ParseStatus::complete},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: " + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n", ParseStatus::too_large},
      {"GET / HTTP/1.1\r\nA: " + std::string(MAX_HEAD_BYTES, 'a'), ParseStatus::too_large},
  };
  // The loop includes i == MAX_HEADERS, so this head has MAX_HEADERS + 1 fields, one past the
  // limit. Too many fields and too many bytes share the status too_large.
  std::string many = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= MAX_HEADERS; ++i) many += "h" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  Request req;
  HeadInfo info;
  EXPECT_EQ(parse_head(many, req, info), ParseStatus::too_large);
  for (const auto& c : cases) EXPECT_EQ(parse_head(c.bytes, req, info), c.status) << c.bytes.substr(0, 80);
}

TEST(Http1Head, FieldsAndFraming) {
  Request req;
  HeadInfo info;
  std::string bytes = "POST /rpc?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-Olve-User:  bob \r\n\r\nhello";
  ASSERT_EQ(parse_head(bytes, req, info), ParseStatus::complete);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path(), "/rpc");
  EXPECT_EQ(req.query(), "x=1");
  EXPECT_EQ(info.content_length, 5u);
  // head_length runs through the blank line and stops where the body starts, so only the 5 bytes
  // of "hello" are left out.
  EXPECT_EQ(info.head_length, bytes.size() - 5);
  ASSERT_NE(req.headers.find("x-olve-user"), nullptr);
  // Lookup ignores the case of the name, and the two spaces before and one after "bob" are not
  // part of the value.
  EXPECT_EQ(*req.headers.find("x-olve-user"), "bob");
  EXPECT_TRUE(info.keep_alive);

  struct Case {
    std::string head;
    bool keep_alive, chunked, expect;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, Close\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, true, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false, true, false},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true, false, true},
  };
  // HTTP/1.1 persists unless Connection lists close, in any case and at any place in the list;
  // HTTP/1.0 persists only when asked to. With both Transfer-Encoding and Content-Length the body
  // counts as chunked and the connection is not kept.
  for (const auto& c : cases) {
    ASSERT_EQ(parse_head(c.head, req, info), ParseStatus::complete) << c.head;
    EXPECT_EQ(info.keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(info.chunked, c.chunked) << c.head;
    EXPECT_EQ(info.expect_continue, c.expect) << c.head;
  }
}

TEST(ChunkedDecoder, DecodesAcrossSplitsAndRejectsGarbage) {
  const std::string body = "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (std::size_t split = 0; split <= body.size(); ++split) {
    ChunkedDecoder d;
    std::string out;
    std::size_t used1 = 0, used2 = 0;
    auto s1 = d.feed(std::string_view(body).substr(0, split), &out, used1);
    ChunkedDecoder::Status s2 = s1;
    // The second feed starts at used1 rather than at split, so bytes the first feed did not
    // consume are offered again. Once the split lies past the end of the body, the first feed is
    // already done and used2 stays 0.
    if (s1 == ChunkedDecoder::Status::need_more) s2 = d.feed(std::string_view(body).substr(used1), &out, used2);
    EXPECT_EQ(s2, ChunkedDecoder::Status::done) << split;
    EXPECT_EQ(out, "hello, world") << split;
    // The trailer and its blank line belong to the body; the 4 bytes of "NEXT" must stay
    // unconsumed for whatever follows.
    EXPECT_EQ(used1 + used2, body.size() - 4) << split;
  }
  // In order: a size that is not hexadecimal, chunk data without its line end, a size of 17 hex
  // digits that overflows 64 bits, and an empty size line.
  for (std::string bad : {"x\r\n", "5\r\nhelloXX", "11111111111111111\r\n", "\r\n"}) {
    ChunkedDecoder d;
    std::string out;
    std::size_t used = 0;
    EXPECT_EQ(d.feed(bad, &out, used), ChunkedDecoder::Status::bad) << bad;
  }
}

}  // namespace
}  // namespace olve::http::h1
