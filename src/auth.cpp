#include "auth.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace olve::auth {
namespace {

// 0 unset, 1 enforced, 2 development. Written once before any reader runs.
std::atomic<int> DEV_MODE{0};

}  // namespace

bool dev_mode_requested(const char* env_value) { return env_value && std::strcmp(env_value, "dev") == 0; }

void init_dev_mode(bool on) {
  int expected = 0;
  if (!DEV_MODE.compare_exchange_strong(expected, on ? 2 : 1)) {
    std::fputs("auth::init_dev_mode called twice\n", stderr);
    std::abort();
  }
}

bool dev_mode() { return DEV_MODE.load(std::memory_order_acquire) == 2; }

}  // namespace olve::auth
