/*
 * Builds a JSON-RPC request, exchanges it with the backend over a fresh Link and takes the result
 * out of the raw bytes that come back. rpc_call drives the other two functions: it connects,
 * writes head and body, reads to the end, then parses. A failure at each of these stages becomes
 * nullopt.
 */
#include "backend/rpc_client.hpp"

#include <boost/json/parse.hpp>

#include "backend/exchange.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace olve::backend {

std::string rpc_request_body(std::string_view method, const boost::json::value& params) {
  std::string body = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":";
  json::append_string(body, method);
  body += ",\"params\":";
  json::append_value(body, params);
  body += '}';
  return body;
}

// The status line is not looked at; only the JSON after the head decides. An error answer without
// a "result" member gives nothing, while "result": null gives a value that holds null.
std::optional<boost::json::value> rpc_result_of(std::string_view answer) {
  std::string text = utf8_lossy(answer);
  auto sep = text.find("\r\n\r\n");
  if (sep == std::string::npos) return std::nullopt;
  boost::json::parse_options options;
  // Boost.JSON refuses more than 32 nested levels by default.
  options.max_depth = 128;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(std::string_view(text).substr(sep + 4), ec, {}, options);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* result = doc.get_object().if_contains("result");
  if (!result) return std::nullopt;
  return *result;
}

boost::asio::awaitable<std::optional<boost::json::value>> rpc_call(std::string_view method, boost::json::value params,
                                                                    std::optional<std::string> user,
                                                                    Deadlines deadlines, bool* timed_out) {
  std::string method_text(method);  // the caller's view may not outlive the first suspension
  auto connected = co_await Link::open(deadlines);
  if (auto* err = std::get_if<ConnectError>(&connected)) {
    if (timed_out) *timed_out = err->timed_out;
    co_return std::nullopt;
  }
  Link& link = std::get<Link>(connected);

  std::string body = rpc_request_body(method_text, params);
  // The body comes first because the head states its size. The header lines are views into `user`,
  // which must stay alive until the head is built.
  std::vector<HeaderLine> lines;
  if (user) lines.emplace_back("X-Olve-User", *user);
  std::string head = rpc_post_head(body.size(), lines);

  bool written = co_await link.write_all(head, body);
  WholeAnswer answer;
  // The calls made on the server's own behalf get small answers.
  if (written) answer = co_await read_to_end(link, LIMITS.rpc_answer_limit);
  // Set before the checks below, so the caller learns of a passed deadline when the call gives
  // nothing.
  if (timed_out) *timed_out = link.timed_out();
  if (!written || answer.failed || answer.too_large) co_return std::nullopt;
  co_return rpc_result_of(answer.bytes);
}

}  // namespace olve::backend
