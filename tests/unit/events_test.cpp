/*
 * Checks the way of an event from the JSON envelope it arrives in to the frame that is sent out.
 * decode_envelope yields the recipients and a typed event or an error, and encode_seq_event writes
 * that event with a sequence number in front. The tests cover the exact bytes of the frames, the
 * envelopes that must be refused, and the recipient list.
 */
#include "events.hpp"

#include <gtest/gtest.h>

namespace olve::events {
namespace {

// Runs both halves in one go. A decoding error comes back as text, so a failing comparison shows
// the reason instead of dereferencing an empty result.
std::string encode(std::string_view envelope, std::uint64_t seq = 7) {
  auto decoded = decode_envelope(envelope);
  if (!decoded) return "error: " + decoded.error().text;
  return encode_seq_event(seq, decoded->event);
}

// Frames are compared as strings, so field order and spacing are part of the contract. The frame's
// own fields follow a fixed order whatever the order of the input: message.deleted arrives with
// channel_id first and leaves with message_id first. Unknown fields of an event, such as "extra",
// are dropped.
TEST(Events, EncodesEveryKindInDeclarationOrder) {
  struct Case {
    std::string event, frame;
  } cases[] = {
      {R"({"type":"message.created","message":{"z":1,"a":{"y":2,"b":[3,{"d":4,"c":5}]}}})",
       R"({"seq":7,"type":"message.created","message":{"a":{"b":[3,{"c":5,"d":4}],"y":2},"z":1}})"},
      {R"({"type":"message.updated","message":"text"})", R"({"seq":7,"type":"message.updated","message":"text"})"},
      {R"({"channel_id":2,"message_id":1,"type":"message.deleted"})",
       R"({"seq":7,"type":"message.deleted","message_id":1,"channel_id":2})"},
      {R"({"type":"message.reacted","message_id":1,"channel_id":2,"reactions":[]})",
       R"({"seq":7,"type":"message.reacted","message_id":1,"channel_id":2,"reactions":[]})"},
      {R"({"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":true})",
       R"({"seq":7,"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":true})"},
      {R"({"type":"typing.start","channel_id":1,"user_id":2,"user_name":"Zo\u00eb \"x\"","extra":1})",
       "{\"seq\":7,\"type\":\"typing.start\",\"channel_id\":1,\"user_id\":2,\"user_name\":\"Zo\xC3\xAB \\\"x\\\"\"}"},
      {R"({"channel_id":12,"user_id":3,"type":"typing.stop"})",
       R"({"seq":7,"type":"typing.stop","channel_id":12,"user_id":3})"},
      {R"({"type":"huddle.started_or_joined","room":null})", R"({"seq":7,"type":"huddle.started_or_joined","room":null})"},
      {R"({"type":"huddle.participant_left","room_id":5,"user_id":6})",
       R"({"seq":7,"type":"huddle.participant_left","room_id":5,"user_id":6})"},
      {R"({"type":"huddle.ended","room_id":5})", R"({"seq":7,"type":"huddle.ended","room_id":5})"},
      {R"({"type":"presence.update","user_id":3,"status":"online"})",
       R"({"seq":7,"type":"presence.update","user_id":3,"status":"online","last_seen":null})"},
      {R"({"type":"presence.update","user_id":3,"status":"away","last_seen":"t","status_text":null})",
       R"({"seq":7,"type":"presence.update","user_id":3,"status":"away","last_seen":"t"})"},
      {R"({"type":"presence.update","user_id":3,"status":"away","last_seen":null,"status_text":"lunch"})",
       R"({"seq":7,"type":"presence.update","user_id":3,"status":"away","last_seen":null,"status_text":"lunch"})"},
      {R"({"type":"presence.viewing_channel","user_id":3,"channel_id":null})",
       R"({"seq":7,"type":"presence.viewing_channel","user_id":3,"channel_id":null})"},
      {R"({"type":"presence.viewing_channel","user_id":3})",
       R"({"seq":7,"type":"presence.viewing_channel","user_id":3,"channel_id":null})"},
      {R"({"type":"read.updated","user_id":1,"channel_id":2,"last_read_msg":18446744073709551615})",
       R"({"seq":7,"type":"read.updated","user_id":1,"channel_id":2,"last_read_msg":18446744073709551615})"},
      {R"({"type":"read.updated","user_id":1,"channel_id":2})",
       R"({"seq":7,"type":"read.updated","user_id":1,"channel_id":2,"last_read_msg":null})"},
      {R"({"type":"mention.created","mention":{"n":1.50,"e":1E3,"m":-0,"k":1,"k":2}})",
       R"({"seq":7,"type":"mention.created","mention":{"e":1E3,"k":2,"m":-0,"n":1.50}})"},
      {R"({"type":"channel.added","channel":{"name":"a\/b\u0001"}})",
       R"({"seq":7,"type":"channel.added","channel":{"name":"a/b\u0001"}})"},
      {R"({"type":"channel.updated","channel":{}})", R"({"seq":7,"type":"channel.updated","channel":{}})"},
      {R"({"type":"channel.removed","channel_id":4})", R"({"seq":7,"type":"channel.removed","channel_id":4})"},
      {R"({"type":"channel.member_left","channel_id":4,"user_id":9})",
       R"({"seq":7,"type":"channel.member_left","channel_id":4,"user_id":9})"},
      {R"({"type":"channel.archived","channel_id":4,"archived_at":"2026-01-01T00:00:00Z"})",
       R"({"seq":7,"type":"channel.archived","channel_id":4,"archived_at":"2026-01-01T00:00:00Z"})"},
  };
  // Optional fields differ in how absence is written. A missing last_seen, last_read_msg or viewed
  // channel_id becomes null, but a status_text that is missing or null is left out. The largest
  // 64-bit last_read_msg comes back digit for digit, which a detour through double would not
  // manage.
  for (const auto& c : cases)
    EXPECT_EQ(encode(R"({"recipients":[1],"event":)" + c.event + "}"), c.frame) << c.event;
}

TEST(Events, RejectsInvalidEnvelopes) {
  // Ids must be written as plain unsigned integers: 1e2 is refused although its value is whole,
  // and so are -1, 3.5, "1" and 2^64. A repeated recipients key is an error, unlike a repeated key
  // inside a free-form payload. Strings must be valid Unicode, which rules out a lone surrogate
  // escape and a raw 0xFF byte. Nothing but whitespace may follow the envelope.
  const char* bad[] = {
      "",
      "[]",
      R"({"recipients":[1]})",
      R"({"event":{"type":"huddle.ended","room_id":1}})",
      R"({"recipients":[1],"recipients":[2],"event":{"type":"huddle.ended","room_id":1}})",
      R"({"recipients":[-1],"event":{"type":"huddle.ended","room_id":1}})",
      R"({"recipients":1,"event":{"type":"huddle.ended","room_id":1}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":1}} x)",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":1}}{})",
      R"({"recipients":[1],"event":{"room_id":1}})",
      R"({"recipients":[1],"event":{"type":"huddle.exploded","room_id":1}})",
      R"({"recipients":[1],"event":{"type":"typing.start","channel_id":1,"user_id":2}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":-1}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":3.5}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":1e2}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":18446744073709551616}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":"1"}})",
      R"({"recipients":[1],"event":{"type":"huddle.ended","room_id":null}})",
      R"({"recipients":[1],"event":{"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":1}})",
      R"({"recipients":[1],"event":{"type":"presence.update","user_id":3,"status":"x","last_seen":5}})",
      R"({"recipients":[1],"event":{"type":"message.created","message":01}})",
      R"({"recipients":[1],"event":{"type":"message.created","message":"\ud800"}})",
      "{\"recipients\":[1],\"event\":{\"type\":\"message.created\",\"message\":\"\xFF\"}}",
      R"({"recipients":[1],"event":{"type":"message.created","message":[1,]}})",
  };
  for (const char* text : bad) {
    auto decoded = decode_envelope(text);
    EXPECT_FALSE(decoded) << text;
  }
  // The 200 brackets open and close correctly, so nesting depth is the only reason to refuse this
  // text. Without such a limit a recursive reader could exhaust the stack.
  std::string deep = R"({"recipients":[1],"event":{"type":"message.created","message":)" + std::string(200, '[') +
                     std::string(200, ']') + "}}";
  EXPECT_FALSE(decode_envelope(deep));
}

TEST(Events, RecipientsInOrderWithRepeats) {
  // Whitespace around the envelope and the unknown key "x" are tolerated. The second 5 must
  // survive, so the recipients may not be kept in a set or sorted.
  auto decoded = decode_envelope(" \n{\"recipients\":[5,9,5],\"x\":1,\"event\":{\"type\":\"huddle.ended\",\"room_id\":1}}\t");
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->recipients, (std::vector<std::uint64_t>{5, 9, 5}));
  // An empty list is valid and means no recipients, whereas a missing list is an error.
  auto empty = decode_envelope(R"({"recipients":[],"event":{"type":"huddle.ended","room_id":1}})");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->recipients.empty());
}

}  // namespace
}  // namespace olve::events
