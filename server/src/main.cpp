// olve_assistance_server: the reference backend of the Olve Assistance chat.
//
//   olve_assistance_server [--db PATH] [--seed] [--dev]
//
// Serves rpc.sock and events.sock in the socket directory (OLVE_SOCKET_DIR,
// else $HOME/olve/var/sockets, folder olve_assistance) on one I/O thread,
// which also owns the SQLite connection.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "common/log.hpp"
#include "common/socket_dir.hpp"
#include "common/unix_socket.hpp"
#include "events_hub.hpp"
#include "rpc.hpp"
#include "rpc_listener.hpp"
#include "seed.hpp"
#include "store.hpp"

namespace asio = boost::asio;
using namespace olve::server;

namespace {

// Colour needs both a terminal on stdout and a NO_COLOR that is unset or empty: NO_COLOR=1 turns
// it off, while an empty NO_COLOR= leaves it on.
bool color_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) && !(no_color && *no_color);
}

// Binds a socket of the socket directory; a failure ends start-up.
olve::UnixAcceptor bind_or_throw(asio::io_context& io, const std::string& path) {
  auto bound = olve::bind_unix_socket(io, path, LOG_TARGET);
  // The exception reaches main's catch block, which prints it and returns 1.
  if (!bound) throw std::runtime_error("cannot listen on " + path + ": " + bound.error());
  return std::move(*bound);
}

// Uploads that no message took within a day are removed.
void remove_stale_uploads(sql::Db& db) {
  // The cutoff is built as UTC text because the DELETE compares it with created_at as text. Fields
  // from year to second in fixed width sort by time, so a run at 10:00 removes pending rows
  // created before 10:00 UTC the day before. This holds only while created_at begins with the same
  // layout.
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  std::time_t t = std::chrono::system_clock::to_time_t(cutoff);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto st = db.prepare("DELETE FROM attachments WHERE message_id IS NULL AND created_at < ?");
  st.bind(1, std::string(buf));
  st.run();
  // changes() refers to the DELETE just run, so it is read before another statement on this
  // connection alters rows.
  if (int n = db.changes(); n > 0)
    olve::log::info(LOG_TARGET, "removed pending uploads no message took", {{"count", std::to_string(n)}});
}

// Each run arms the timer for the next hour, so one call keeps the cleanup going. The handler
// holds both arguments by reference: timer and database must outlive the io_context's run, as
// main's locals do.
void schedule_cleanup(asio::steady_timer& timer, sql::Db& db) {
  timer.expires_after(std::chrono::hours(1));
  timer.async_wait([&timer, &db](boost::system::error_code ec) {
    // A cancelled wait arrives here with an error and ends the chain.
    if (ec) return;
    // An exception leaving the handler would come out of io.run() and end the server, so a failed
    // cleanup is only logged and tried again an hour later.
    try {
      remove_stale_uploads(db);
    } catch (const std::exception& e) {
      olve::log::warn(LOG_TARGET, "upload cleanup failed", {{"error", e.what()}});
    }
    schedule_cleanup(timer, db);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has gone raises SIGPIPE, which by default kills the process.
  // Ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"olve_assistance_server: the Olve Assistance chat backend (JSON-RPC on rpc.sock, events on events.sock)",
               "olve_assistance_server"};
  std::string db_path = store::default_db_path();
  bool seed = false;
  bool dev = false;
  bool trust_relays = false;
  std::string directory_path;
  app.add_option("--db", db_path, "SQLite database file")->capture_default_str();
  app.add_flag("--seed", seed, "wipe the database and fill it with four users, a workspace and #general");
  app.add_flag("--dev", dev,
               "development mode: requests without X-Olve-User are trusted to act as the user ids in their params");
  app.add_flag("--trust-ui-relays", trust_relays,
               "accept presence.mark_connection and typing.relay without X-Olve-User, acting as their caller_id "
               "(the UI server sends them so); for a socket directory only the UI server can reach");
  app.add_option("--user-directory", directory_path,
                 "JSON file listing the front proxy's directory users (name and alias or email); they are offered "
                 "for conversations and get a local user when first claimed");
  std::vector<std::string> allowed_origins;
  app.add_option("--allow-origin", allowed_origins,
                 "a further origin (such as https://chat.example.com) whose pages may POST /rpc; by default only the "
                 "front proxy's own host may (repeatable)");
  app.set_version_flag("--version", std::string(VERSION));
  try {
    // CLI11 also throws for --help and --version; app.exit prints the text and gives the exit
    // code, 0 for those two.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // Directives from the environment replace the default filter only if they parse; otherwise the
  // default stays.
  olve::log::Filter filter = olve::log::default_filter();
  if (const char* directives = std::getenv(olve::log::FILTER_ENV))
    if (auto parsed = olve::log::parse_filter(directives)) filter = std::move(*parsed);
  olve::log::init(std::move(filter), color_wanted());

  try {
    olve::log::info(LOG_TARGET, "olve_assistance_server starting", {{"version", VERSION}});
    // The wipe comes before the open, so the connection used from here on starts from the emptied
    // database.
    if (seed) store::wipe(db_path);
    auto db = store::open(db_path);
    olve::log::info(LOG_TARGET, "database ready",
              {{"path", db_path}, {"schema_version", std::to_string(store::schema_version())}});
    if (dev)
      olve::log::warn(LOG_TARGET,
                "DEV mode: requests without an X-Olve-User identity are accepted and act as the user ids in their "
                "parameters; do not expose this server");

    // The hint 1 tells Asio that one thread runs the context. Handlers therefore run one after
    // another and share the database, the hub and the server without locks.
    asio::io_context io(1);
    MethodTable methods = build_method_table();
    EventsHub hub(io, HubLimits{});
    Server server{*db, hub, methods, dev};
    server.trust_relays = trust_relays;
    server.allowed_origins = allowed_origins;
    if (!directory_path.empty()) {
      server.directory = load_user_directory(directory_path);
      olve::log::info(LOG_TARGET, "user directory loaded",
                      {{"path", directory_path}, {"users", std::to_string(server.directory.size())}});
    }
    if (trust_relays && !dev)
      olve::log::warn(LOG_TARGET,
                      "presence.mark_connection and typing.relay are accepted without identity (--trust-ui-relays)");

    // Seeding needs the assembled server, and runs before the sockets are bound, so no client
    // meets a half-filled database.
    if (seed) {
      seed_store(server);
      olve::log::info(LOG_TARGET, "database wiped and seeded: users alice, bob, carol, dave; workspace Olve Team; #general");
    }
    // The timer first fires after an hour, so leftovers from earlier runs are removed here. Unlike
    // in the timer, a failure at this point ends start-up.
    remove_stale_uploads(*db);
    asio::steady_timer cleanup(io);
    schedule_cleanup(cleanup, *db);

    auto env = olve::socket_dir::read_environment();
    std::string rpc_path = olve::socket_dir::rpc_sock_path(env);
    std::string events_path = olve::socket_dir::events_sock_path(env);
    // events.sock is bound before rpc.sock, so a client that finds the new rpc.sock can already
    // subscribe.
    hub.listen(bind_or_throw(io, events_path));
    RpcListener listener(io, server);
    listener.listen(bind_or_throw(io, rpc_path));
    olve::log::info(LOG_TARGET, "listening", {{"rpc", rpc_path}, {"events", events_path}});

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](boost::system::error_code ec, int signo) {
      if (ec) return;
      olve::log::info(LOG_TARGET, "shutting down", {{"signal", std::to_string(signo)}});
      // stop() makes io.run() return without waiting for pending handlers; main then returns 0 and
      // its locals are destroyed in reverse order.
      io.stop();
    });
    io.run();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
