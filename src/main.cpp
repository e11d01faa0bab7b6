// Entry point: command line, socket path, runtime, then async_main, which
// sets up logging, the authentication mode, the shared state and the routes,
// binds ui.sock and serves until the process is killed.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "cli.hpp"
#include "common/limits.hpp"
#include "common/log.hpp"
#include "common/socket_dir.hpp"
#include "common/text.hpp"
#include "common/unix_socket.hpp"
#include "event_subscriber/redis_source.hpp"
#include "event_subscriber/subscriber.hpp"
#include "http/accept_loop.hpp"
#include "routes/app_state.hpp"
#include "routes/fences.hpp"
#include "routes/ui_routes.hpp"

namespace asio = boost::asio;

namespace {

bool color_wanted(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  return ::isatty(fd) && !(no_color && *no_color);
}

struct Runtime {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  std::vector<asio::io_context*> workers() const {
    std::vector<asio::io_context*> out;
    for (auto& c : contexts) out.push_back(c.get());
    return out;
  }
};

// The CPUs this process may run on. hardware_concurrency() counts every
// online CPU, also for a process confined with taskset or a cpuset: there,
// extra loops only share the same CPUs and wake each other off them.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());  // more CPUs than a cpu_set_t holds
}

// One single-threaded I/O context per usable CPU: a connection stays on one
// thread for its whole life, so its state needs no locking.
void start_runtime(Runtime& rt) {
  const unsigned n = usable_cpus();
  for (unsigned i = 0; i < n; ++i) {
    rt.contexts.push_back(std::make_unique<asio::io_context>(1));
    rt.guards.push_back(asio::make_work_guard(*rt.contexts.back()));
    // A context opens its reactor's descriptors (epoll, eventfd, timerfd) on
    // its first I/O object. Open them now: later, with descriptors exhausted,
    // that first object would throw on a worker thread and end the process.
    asio::steady_timer reactor_warm_up(*rt.contexts.back());
  }
  for (auto& c : rt.contexts) rt.threads.emplace_back([ctx = c.get()] { ctx->run(); });
}

// Ends with an error text when start-up fails; otherwise never ends.
asio::awaitable<std::string> async_main(std::string ui_socket, olve::Cli cli, Runtime& rt) {
  using namespace olve;

  // 1. Logging.
  log::Filter filter = log::default_filter();
  if (const char* directives = std::getenv(log::FILTER_ENV))
    if (auto parsed = log::parse_filter(directives)) filter = std::move(*parsed);
  log::init(std::move(filter), color_wanted(STDOUT_FILENO));

  // 2-3. Authentication mode.
  bool dev = auth::dev_mode_requested(std::getenv(auth::AUTH_MODE_ENV));
  auth::init_dev_mode(dev);
  if (dev) log::warn(log::MAIN, "UI auth mode: DEV (no identity enforcement on ui.sock routes)");

  // 4. UI mode.
  std::optional<std::string> dist = std::move(cli.dist);
  if (dist)
    log::info(log::MAIN, "UI mode: WASM dist at " + utf8_lossy(*dist));
  else
    log::info(log::MAIN, "UI mode: compiled-in templates (no --dist set)");

  // 5. Shared state.
  auto state = std::make_shared<routes::AppState>();
  state->dist = std::move(dist);
  state->static_revalidate = cli.static_revalidate || static_revalidate_requested(std::getenv(STATIC_REVALIDATE_ENV));
  if (state->static_revalidate) log::info(log::MAIN, "Static files: ETag and Cache-Control: no-cache, 304 on If-None-Match");
  {
    std::vector<std::string> origins;
    if (auto env = env_text(ALLOWED_ORIGINS_ENV)) origins.push_back(*env);
    for (auto& o : cli.allowed_origins) origins.push_back(std::move(o));
    for (const auto& text : origins) {
      auto parsed = routes::parse_origin_list(text);
      if (auto* bad = std::get_if<std::string>(&parsed)) co_return "not an origin (scheme://host[:port]): " + *bad;
      for (auto& o : std::get<std::vector<std::string>>(parsed)) state->fences.allowed_origins.push_back(std::move(o));
    }
    for (const auto& o : state->fences.allowed_origins) log::info(log::MAIN, "Allowed origin: " + o);
    std::optional<std::string> ancestors = cli.frame_ancestors;
    if (!ancestors) ancestors = env_text(FRAME_ANCESTORS_ENV);
    if (ancestors) {
      if (!routes::valid_frame_ancestors(*ancestors)) co_return "unusable frame-ancestors sources: " + *ancestors;
      state->fences.frame_ancestors = *ancestors;
    }
    state->fences.build_policies();
  }

  // A user's session outlives the user's last connection by this window.
  std::optional<std::chrono::seconds> grace = cli.session_grace;
  if (!grace) {
    const char* env = std::getenv(SESSION_GRACE_ENV);
    if (env && *env) {
      grace = parse_session_grace(env);
      if (!grace)
        co_return std::string(SESSION_GRACE_ENV) + " must be whole seconds from 0 to " +
            std::to_string(LIMITS.max_session_grace.count());
    }
  }
  if (grace && grace->count() > 0) {
    state->sessions->set_grace(*grace, LIMITS.max_grace_sessions);
    log::info(log::MAIN, "Session grace: " + std::to_string(grace->count()) +
                             " s after a user's last connection, at most " +
                             std::to_string(LIMITS.max_grace_sessions) + " sessions held");
  }

  if (const char* env = std::getenv(HEARTBEAT_INTERVAL_ENV); env && *env) {
    const auto seconds = parse_u64(env);
    const auto longest = static_cast<std::uint64_t>(LIMITS.heartbeat_interval.count());
    if (!seconds || *seconds < 1 || *seconds > longest)
      co_return std::string(HEARTBEAT_INTERVAL_ENV) + " must be whole seconds from 1 to " + std::to_string(longest);
    state->limits.heartbeat_interval = std::chrono::seconds(*seconds);
    log::warn(log::MAIN, "Heartbeat interval " + std::to_string(*seconds) + " s (" + HEARTBEAT_INTERVAL_ENV +
                             "): for load tests only");
  }

  // 6. The event subscriber, for the life of the process. Every thread
  // publishes to the sessions that live on it.
  {
    std::vector<asio::any_io_executor> shards;
    for (auto& ctx : rt.contexts) shards.push_back(ctx->get_executor());
    state->sessions->set_shards(std::move(shards));
  }
  auto redis = event_subscriber::redis_source_from(cli.redis, cli.redis_stream);
  if (!redis) co_return redis.error();
  if (*redis) {
    log::info(log::MAIN, "Events from Redis stream " + (*redis)->stream + " at " + (*redis)->address.text() +
                             " (not events.sock)");
    asio::co_spawn(co_await asio::this_coro::executor, event_subscriber::run_redis(state->sessions, **redis),
                   asio::detached);
  } else {
    asio::co_spawn(co_await asio::this_coro::executor, event_subscriber::run(state->sessions), asio::detached);
  }

  // 7. Routes.
  auto router = routes::create_router(state);

  // 8. The UI socket.
  auto bound = bind_unix_socket(*rt.contexts.front(), ui_socket, log::MAIN);
  if (!bound) co_return bound.error();
  UnixAcceptor& acceptor = *bound;

  // 9. Start-up lines.
  log::info(log::MAIN, "Olve Assistance Admin Dashboard starting");
  log::info(log::MAIN, "  UI socket: " + ui_socket);
  log::info(log::MAIN, "  RPC calls routed via olve_router to olve_assistance/rpc.sock");

  // 10. Serve.
  co_await http::accept_loop(acceptor, rt.workers(), router);
  co_return std::string("accept loop ended");
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must cost one write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Freed memory is kept for reuse instead of being handed back to the
  // kernel after every burst, and large blocks (a big envelope's parse
  // tree, a long replay) come from the heap rather than from a fresh
  // mapping each time: every hand-back and every new mapping costs page
  // faults and TLB flushes on the next use.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);

  auto parsed = olve::parse_cli(argc, argv, color_wanted(STDERR_FILENO));
  if (auto* exit = std::get_if<olve::CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  auto cli = std::get<olve::Cli>(std::move(parsed));

  std::string ui_socket = olve::socket_dir::ui_sock_path(olve::socket_dir::read_environment());

  Runtime rt;
  try {
    start_runtime(rt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  std::future<std::string> result =
      asio::co_spawn(*rt.contexts.front(), async_main(ui_socket, std::move(cli), rt), asio::use_future);
  std::string error;
  try {
    error = result.get();
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::fprintf(stderr, "Error: %s\n", error.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}
