// The route table of the UI socket.
#pragma once

#include <memory>

#include "http/route_table.hpp"
#include "routes/app_state.hpp"

namespace olve::routes {

std::shared_ptr<const http::RouteTable> create_router(std::shared_ptr<AppState> state);

}  // namespace olve::routes
