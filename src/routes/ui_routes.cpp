/*
 * Builds the table that maps each path to its handler. Whether the pages come from templates or
 * from the application's index is decided here from state->dist, not on each request. Handlers
 * that need the state hold a shared_ptr to it, so it lives at least as long as they do.
 */
#include "routes/ui_routes.hpp"

#include "routes/backend_proxy.hpp"
#include "routes/fences.hpp"
#include "routes/metadata.hpp"
#include "routes/middleware.hpp"
#include "routes/pages.hpp"
#include "routes/spa.hpp"
#include "routes/user_ws.hpp"

namespace olve::routes {

std::shared_ptr<const http::RouteTable> create_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<http::RouteTable>();
  // Fills in req.base_path and req.olve_user, which render_page and user_ws_handler read.
  router->middleware(base_path_middleware);

  // The pages: compiled-in templates, or the application's index in dist mode.
  auto page = [&state](const PageTemplate& page_template) -> http::Endpoint {
    if (state->dist)
      return {.async = [state](http::Request&) -> boost::asio::awaitable<http::Response> {
        // The coroutine reads `state` from its closure, not from a copy in its own frame, so the
        // endpoint must stay alive until the answer is ready.
        http::Response r = co_await serve_dist_index(*state->dist);
        if (r.status == 200) add_page_headers(r, state->fences.dist_policy);
        co_return r;
      }};
    // Holds references only: the templates have static lifetime, and the policy belongs to the
    // state, which other handlers in this table, such as /health, keep alive.
    return {.sync = [&page_template, &policy = state->fences.policy_of(page_template)](http::Request& req) {
      return render_page(page_template, req, policy);
    }};
  };
  router->get("/", page(ChatTemplate));
  router->get("/editor", page(EditorTemplate));
  router->get("/admin", page(IndexTemplate));
  router->get("/admin/", page(IndexTemplate));

  router->get("/health", {.sync = [state](http::Request&) { return health(*state); }});
  http::Endpoint discovery{.sync = [](http::Request& req) { return olveservice_discovery(req); }};
  router->get("/manifest", discovery);
  router->get("/.well-known/olveservice.json", discovery);

  router->any("/rpc", {.async = [state](http::Request& req) { return rpc_proxy(req, *state); },
                       .body_limit = RPC_BODY_LIMIT});
  router->get("/api/attachment/{id}", {.async = [state](http::Request& req) { return attachment_proxy(req, *state); }});
  // Takes the shared_ptr itself, unlike the two proxies above, because the WebSocket goes on using
  // the state after this handler has returned.
  router->get("/ws/user/{user_id}", {.async = [state](http::Request& req) { return user_ws_handler(req, state); }});

  // The flag is copied now, so changing it in the state later has no effect on this route.
  router->get("/static/{*path}", {.sync = [revalidate = state->static_revalidate](http::Request& req) {
                                     return static_files(req, revalidate);
                                   }});
  // Registered without a dist directory too; dist_assets then answers 404 "no dist configured".
  router->get("/assets/{*path}", {.async = [state](http::Request& req) { return dist_assets(req, state); }});

  // Unmatched paths: the single-page application's index, or 404 "no route matched".
  if (state->dist)
    router->fallback({.async = [state](http::Request& req) { return spa_fallback(req, state); }});
  return router;
}

}  // namespace olve::routes
