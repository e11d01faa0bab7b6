// The route table of the UI socket.
#pragma once

#include <memory>

#include "http/router.hpp"
#include "routes/app_state.hpp"

namespace olve::routes {

std::shared_ptr<const http::Router> create_router(std::shared_ptr<AppState> state);

}  // namespace olve::routes
