// Every limit and timeout of the UI server, with its value and the reason
// for it; the HTTP/1.1 parser's (head size, header count) hold for the
// backend's rpc.sock too. The protocol code takes a `Limits` so tests can
// shrink the timeouts; the running server uses LIMITS. Constants that the
// system's behaviour names (HEARTBEAT_INTERVAL, MAX_ENVELOPE_SIZE, ...) are
// defined from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace olve {

struct Limits {
  // ----- HTTP/1.1 and HTTP/2 from the front proxy (ui.sock) -----

  // A client must finish each request head within this time; also bounds a
  // kept-alive connection that sends nothing and protocol detection.
  std::chrono::milliseconds request_head_timeout{std::chrono::seconds(30)};
  // A request body that makes no progress for this long is given up and the
  // connection closed: a stalled upload must not hold a connection and its
  // buffers for ever. Generous, since the front proxy may relay slow clients.
  std::chrono::milliseconds body_progress_timeout{std::chrono::seconds(60)};
  // An HTTP/2 connection without an open stream for this long is closed with
  // GOAWAY. The front proxy reconnects at no cost; an idle one holds memory.
  std::chrono::milliseconds http2_idle_timeout{std::chrono::minutes(5)};
  // Request head size and header count; beyond them the answer is 431.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_headers = 100;
  // A body the route does not keep is read and thrown away up to this size
  // so the connection can be kept alive; beyond it the answer is certain
  // (the body would be dropped whole) and goes out at once, and the
  // connection is closed without reading the rest.
  std::size_t discard_body_bytes = 1024 * 1024;
  // HTTP/2 settings: streams per connection (the proxy multiplexes many
  // browsers on few connections) and the per-stream receive window (one
  // round trip of a fast upload).
  std::uint32_t http2_max_concurrent_streams = 128;
  std::int32_t http2_stream_window = 1 << 20;

  // ----- Routes -----

  // /rpc request bodies kept; a longer body is forwarded as an empty one.
  std::size_t rpc_body_limit = 10 * 1024 * 1024;

  // ----- User WebSocket -----

  // Largest frame and message accepted from a browser (chat frames are
  // small; this only bounds what a hostile client can make us buffer).
  std::size_t ws_max_frame = 16 << 20;
  std::size_t ws_max_message = 64 << 20;
  // Application-level heartbeat: a ping every interval, dropped without a
  // pong within the grace period; a connection that cannot even take a ping
  // for an interval plus the grace period is dropped the same way.
  std::chrono::seconds heartbeat_interval{25};
  std::chrono::seconds heartbeat_grace{10};
  // Frames taken from the broadcast but not yet written; a slower browser
  // falls behind in the broadcast channel instead.
  std::size_t outbound_queue_capacity = 32;

  // ----- Events from the backend (events.sock) and per-user sessions -----

  // Largest envelope body; a longer one ends the connection.
  std::uint32_t max_envelope_size = 1048576;
  // Reconnect delays: doubled after each failure, up to the maximum.
  std::chrono::seconds initial_backoff{1};
  std::chrono::seconds max_backoff{30};
  // Events kept for connections that are behind, and for replay.
  std::size_t broadcast_capacity = 1024;
  std::size_t replay_buffer_capacity = 500;

  // ----- Events from a Redis stream (opt-in, instead of events.sock) -----

  // XREAD BLOCK: how long one read waits on the server for new entries. An
  // idle stream is looked at again this often (was it recreated?).
  std::chrono::milliseconds redis_block{5000};
  // A connect or a command, or a blocked read beyond its block time, that
  // takes longer than this: the connection is given up and made again (a
  // host that vanished would otherwise hold the reader for ever).
  std::chrono::milliseconds redis_timeout{5000};
  // Entries per read, and the size one reply may reach: that many envelopes
  // of the largest size plus the stream's own framing.
  std::size_t redis_read_count = 64;
  std::size_t redis_max_reply_bytes = 64 * std::size_t{1048576} + (1 << 20);
};

inline constexpr Limits LIMITS{};

}  // namespace olve
