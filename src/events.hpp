// The backend's event envelopes and the numbered events sent to browsers.
//
// An event is decoded once per envelope into its kind and the encoded text
// of its members ("type" and the fields, in declaration order). Events are
// immutable after decoding, so every holder shares the same text: a
// browser frame is that text behind the user's sequence number, and the
// number is written in front of it only when the frame goes out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace olve::events {

enum class Kind : std::uint8_t {
  MessageCreated,
  MessageUpdated,
  MessageDeleted,
  MessageReacted,
  MessagePinUpdated,
  TypingStart,
  TypingStop,
  HuddleStartedOrJoined,
  HuddleParticipantLeft,
  HuddleEnded,
  PresenceUpdate,
  PresenceViewingChannel,
  ReadUpdated,
  MentionCreated,
  ChannelAdded,
  ChannelUpdated,
  ChannelRemoved,
  ChannelMemberLeft,
  ChannelArchived,
};
// The number of kinds (the last one plus one).
inline constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(Kind::ChannelArchived) + 1;

std::string_view tag_of(Kind kind);

struct UserEvent {
  Kind kind;
  // What follows `{"seq":N,` in a frame: `"type":"<tag>"`, then
  // `,"<field>":<value>` for each field, then the closing brace.
  std::shared_ptr<const std::string> body;
};

struct Envelope {
  std::vector<std::uint64_t> recipients;
  UserEvent event;
};

struct DecodeError {
  std::string text;
};

// One JSON document holding an envelope; whitespace around it is allowed.
Result<Envelope, DecodeError> decode_envelope(std::string_view body);

// The browser frame: {"seq":N,"type":...,fields...}.
std::string encode_seq_event(std::uint64_t seq, const UserEvent& event);

// A numbered event as it is kept for replay and sent to every connection of
// its user: the number and the event's shared body, no copy of its own.
struct SeqEvent {
  std::uint64_t seq;
  std::shared_ptr<const std::string> body;
};

// `{"seq":N,` into `out` (room for MAX_SEQ_PREFIX bytes); returns its length.
inline constexpr std::size_t MAX_SEQ_PREFIX = 28;
std::size_t write_seq_prefix(char* out, std::uint64_t seq);

// The whole frame text of a numbered event.
std::string frame_text(const SeqEvent& event);

}  // namespace olve::events
