// Helpers for coroutines on Asio.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>

#include "common/log.hpp"

namespace olve {

// An awaited operation yields its error code (and result) as a tuple instead
// of throwing: failures of peers are ordinary outcomes.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Completion of a detached task: an exception that escaped it is logged at
// `level` under `target` with `what`, and goes no further.
inline auto log_escaped_exception(log::Level level, std::string_view target, std::string_view what) {
  return [level, target, what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      if (log::enabled(level, target)) log::write(level, target, what, {{"error", err.what()}});
    }
  };
}

}  // namespace olve
