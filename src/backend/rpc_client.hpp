// JSON-RPC calls the server makes on its own behalf ("user.me",
// "presence.mark_connection", "typing.relay").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/exchange.hpp"

namespace olve::backend {

// The request body: {"id":1,"jsonrpc":"2.0","method":...,"params":...},
// compact, keys in ascending byte order at every depth.
std::string rpc_request_body(std::string_view method, const boost::json::value& params);

// The "result" member of a raw backend answer (head, empty line, one JSON
// document), or nothing for any kind of failure.
std::optional<boost::json::value> rpc_result_of(std::string_view answer);

// One call over a fresh connection to rpc.sock. Every failure gives nothing
// and is not logged; callers decide what nothing means. `timed_out`, when
// given, tells a deadline that passed from every other failure.
boost::asio::awaitable<std::optional<boost::json::value>> rpc_call(std::string_view method,
                                                                    boost::json::value params,
                                                                    std::optional<std::string> user,
                                                                    Deadlines deadlines = Deadlines::request(),
                                                                    bool* timed_out = nullptr);

}  // namespace olve::backend
