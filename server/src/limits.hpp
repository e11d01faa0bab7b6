// Limits of the backend towards its callers, each with its reason.
#pragma once

#include <chrono>
#include <cstddef>

namespace olve::server::limits {

// Calls in one JSON-RPC batch. The chat client and the dashboard send single
// calls; a batch beyond this is refused whole before any call runs, so one
// request cannot queue thousands of calls on the single thread.
inline constexpr std::size_t MAX_BATCH_CALLS = 100;

// Bytes of a batch's answer before its remaining calls are left unrun (each
// answered with LIMIT_EXCEEDED). Checked after each call, so an answer holds
// at most this plus one call's answer, and a single call (an attachment's
// 25 MiB in Base64, about 34 MiB) is never cut.
inline constexpr std::size_t MAX_BATCH_ANSWER_BYTES = 16 * 1024 * 1024;

// Pause before accepting again after an accept error (out of descriptors):
// retrying at once would spin the thread and flood the log.
inline constexpr auto ACCEPT_RETRY_DELAY = std::chrono::seconds(1);

}  // namespace olve::server::limits
