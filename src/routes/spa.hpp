// Single-page-application mode (--dist): the application's index document
// for the pages and every unmatched path, its files under /assets/. The
// directory is read on every request, on the pool for blocking work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "common/http/message.hpp"
#include "routes/app_state.hpp"

namespace olve::routes {

boost::asio::awaitable<http::Response> serve_dist_index(const std::string& dist);
boost::asio::awaitable<http::Response> dist_assets(http::Request& req, std::shared_ptr<AppState> state);
boost::asio::awaitable<http::Response> spa_fallback(http::Request& req, std::shared_ptr<AppState> state);

}  // namespace olve::routes
