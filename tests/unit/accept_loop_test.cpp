#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "http/connection.hpp"

namespace olve::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The detection deadline expires while the client's end of stream is
// pending, so the reactor hands over both in one turn: the read's completion
// ends the connection's coroutine, and the timer's handler, already queued,
// runs after it. The handler must touch nothing of the ended coroutine (the
// sanitizer build reports it if it does).
TEST(AcceptLoop, DetectionDeadlineAndEndOfStreamInOneTurn) {
  RouteTable router;
  Limits limits;
  limits.request_head_timeout = 1ms;
  for (bool send_a_byte : {false, true}) {
    asio::io_context ctx;
    Socket server(ctx), client(ctx);
    asio::local::connect_pair(server, client);
    auto done = asio::co_spawn(ctx, serve_connection(std::move(server), router, limits), asio::use_future);
    ctx.poll();  // waiting for the first bytes, the deadline armed
    if (send_a_byte) {
      ASSERT_EQ(::send(client.native_handle(), "P", 1, 0), 1);  // the start of the HTTP/2 preface
      ctx.poll();
    }
    client.close();
    std::this_thread::sleep_for(20ms);  // the deadline passes
    ctx.run_for(1s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
  }
}

}  // namespace
}  // namespace olve::http
