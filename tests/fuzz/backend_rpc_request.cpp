// The reference backend's JSON-RPC request handling: any body, as a single
// call or a batch, against a seeded in-memory store in development mode.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "events_hub.hpp"
#include "rpc.hpp"
#include "seed.hpp"
#include "store.hpp"

using namespace olve::server;

namespace {

// A store of its own in /tmp (WAL needs a file), removed at exit.
struct Backend {
  std::string path = "/tmp/olve-fuzz-backend-" + std::to_string(::getpid()) + ".db";
  boost::asio::io_context io{1};
  std::unique_ptr<sql::Db> db;
  MethodTable methods = build_method_table();
  EventsHub hub{io, HubLimits{}};
  std::unique_ptr<Server> server;
  Backend() {
    olve::log::init(*olve::log::parse_filter("error"), false);
    store::wipe(path);
    db = store::open(path);
    db->prepare("PRAGMA synchronous = OFF").run();  // speed; nothing here needs to survive a crash
    server = std::make_unique<Server>(Server{*db, hub, methods, true});
    seed_store(*server);
  }
  ~Backend() {
    server.reset();
    db.reset();
    store::wipe(path);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Backend backend;
  if (size == 0) return 0;
  // The first byte picks the caller: nobody, a seeded user, an unknown one.
  std::optional<std::string> identity;
  if (data[0] % 3 == 1) identity = "alice";
  if (data[0] % 3 == 2) identity = "nobody";
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string answer = handle_rpc_body(*backend.server, body, identity);
  (void)answer;
  return 0;
}
