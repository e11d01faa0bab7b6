// The route table with its percent-decoding and number rules: any method and
// target (and a base-path header) through the middleware and the matcher,
// then every handler that answers without I/O.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/text.hpp"
#include "http/route_table.hpp"
#include "routes/app_state.hpp"
#include "routes/extract.hpp"
#include "routes/ui_routes.hpp"

using namespace olve;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto state = std::make_shared<routes::AppState>();
  static auto router = routes::create_router(state);
  // method \n target \n x-forwarded-prefix
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take = [&in] {
    auto nl = in.find('\n');
    std::string_view part = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return std::string(part);
  };
  http::Request req;
  req.method = take();
  req.target = take();
  if (req.target.empty() || req.target.front() != '/') req.target.insert(0, "/");
  std::string prefix = take();
  if (!prefix.empty()) req.headers.add("x-forwarded-prefix", prefix);
  const http::Endpoint& endpoint = router->route(req);
  for (const auto& [name, value] : req.params) {
    (void)routes::path_u64(req, name);
    (void)routes::path_text(req, name);
  }
  if (endpoint.sync) {
    http::Response resp = endpoint.sync(req);
    if (resp.status < 100 || resp.status > 599) __builtin_trap();
  }
  (void)percent_decode(req.target);
  (void)parse_u64(req.method);
  return 0;
}
