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
  // A backend /rpc answer is held whole before it is sent on; beyond this
  // the answer is 502. Far above any list the backend pages, far below
  // what would hurt the process.
  std::size_t rpc_answer_limit = 64 * 1024 * 1024;

  // ----- Backend exchanges (rpc.sock) -----

  // A backend that accepts and then stalls must not hold a browser's
  // request, an admission or a session's reader for ever. Connecting to a
  // local socket is immediate unless its backlog is full.
  std::chrono::milliseconds backend_connect_timeout{std::chrono::seconds(5)};
  // From the request written to the end of the answer's head: the slowest
  // call the browser makes (a search over a large workspace) takes seconds.
  std::chrono::milliseconds backend_answer_timeout{std::chrono::seconds(30)};
  // No byte moving in either direction for this long, after the head (and
  // while the request is written): an attachment streams as long as bytes
  // keep coming, however long it takes in all.
  std::chrono::milliseconds backend_progress_timeout{std::chrono::seconds(30)};
  // A whole presence or typing relay call, made by the session on its own
  // behalf. While a typing relay runs the session reads nothing, pongs
  // included, so two relays queued behind each other must still end well
  // within the heartbeat grace.
  std::chrono::milliseconds backend_relay_timeout{std::chrono::seconds(4)};

  // Text from outside (message types, header values, origins) is cut to
  // this many bytes before it reaches a log line.
  std::size_t log_text_limit = 120;

  // ----- User WebSocket -----

  // Largest frame and message accepted from a browser: browsers of this
  // protocol send only pongs and typing signals of a few hundred bytes, so
  // anything near this is hostile. Beyond it the socket is closed with 1009.
  std::size_t ws_max_frame = 64 * 1024;
  std::size_t ws_max_message = 64 * 1024;
  // Open user WebSockets of one user in this process: tabs and devices of
  // a real user stay far below; a script opening sockets in a loop would
  // otherwise hold memory and a broadcast receiver per socket. The next
  // upgrade is refused.
  std::size_t ws_max_per_user = 50;
  // Application-level heartbeat: a ping every interval, dropped without a
  // pong within the grace period; a connection that cannot even take a ping
  // for an interval plus the grace period is dropped the same way.
  std::chrono::seconds heartbeat_interval{25};
  std::chrono::seconds heartbeat_grace{10};
  // Heartbeat timers wait for the next multiple of this step (since the
  // clock's epoch, the same for every connection): one wake-up of a worker
  // then sends every ping due in the step, and their pongs come back
  // together. Each ping and each timeout moves by less than the step.
  std::chrono::milliseconds heartbeat_step{50};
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
  // With a grace window (--session-grace), sessions kept after their user's
  // last connection ended. Each keeps up to replay_buffer_capacity events:
  // about 15 KiB when they are channel events shared with other members,
  // about 300 KiB at worst (500 events of its own; bench/grace.py), so this
  // bounds what users who left can make us hold to about 3 GB at worst.
  // Beyond it the oldest held session ends at once (its user goes offline).
  std::size_t max_grace_sessions = 10000;
  // Longest grace window accepted: past a day a session outlives any
  // reload or outage it is there for.
  std::chrono::seconds max_session_grace{std::chrono::hours(24)};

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

static_assert(2 * LIMITS.backend_relay_timeout < LIMITS.heartbeat_grace,
              "a stalled backend must not turn typing into heartbeat timeouts");

}  // namespace olve
