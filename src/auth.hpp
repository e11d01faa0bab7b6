// Authentication mode, fixed once at start-up: enforced (the default) or
// development, which admits user WebSockets that carry no identity.
#pragma once

#include <optional>
#include <string_view>

namespace olve::auth {

inline constexpr const char* AUTH_MODE_ENV = "CORDYL_AUTH_MODE";

// True exactly for the three bytes "dev"; nothing is trimmed or folded.
bool dev_mode_requested(const char* env_value);

// Stores the mode; a second call stops the process.
void init_dev_mode(bool on);

// The stored mode, or false while it has not been set.
bool dev_mode();

}  // namespace olve::auth
