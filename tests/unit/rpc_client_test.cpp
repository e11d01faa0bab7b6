/*
 * Checks the RPC client in three layers: the exact JSON request text, the reading of a raw HTTP
 * answer, and whole calls over a Unix socket. For the whole calls a stub serves one connection on
 * its own thread while the client coroutine runs on the test's thread. OLVE_SOCKET_DIR leads the
 * client to the stub, so it must name the stub's directory before a call starts. The recorded
 * request is read after the call, once the stub's thread has ended.
 */
#include "backend/rpc_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <thread>

namespace olve::backend {
namespace {

namespace json = boost::json;

TEST(RpcRequestBody, CompactWithSortedKeysAtEveryDepth) {
  EXPECT_EQ(rpc_request_body("user.me", json::object{}), R"({"id":1,"jsonrpc":"2.0","method":"user.me","params":{}})");
  // The same 55 is expected as Content-Length in the exact-bytes test below.
  EXPECT_EQ(rpc_request_body("user.me", json::object{}).size(), 55u);
  json::object params;
  params["online"] = true;
  params["caller_id"] = 7;
  // The unsorted keys "y" and "b" sit in an object inside an array, so sorting has to go through
  // arrays as well as objects.
  params["nested"] = json::object{{"z", 1}, {"a", json::array{json::object{{"y", nullptr}, {"b", "\"q\"\n\x01"}}}}};
  EXPECT_EQ(rpc_request_body("presence.mark_connection", params),
            R"({"id":1,"jsonrpc":"2.0","method":"presence.mark_connection","params":)"
            R"({"caller_id":7,"nested":{"a":[{"b":"\"q\"\n\u0001","y":null}],"z":1},"online":true}})");
}

TEST(RpcResultOf, Answers) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string answer;
    // nullopt means no usable answer; a JSON null result is still a result and serialises as
    // "null".
    std::optional<std::string> result;  // serialised result
  } cases[] = {
      {head + R"({"jsonrpc":"2.0","id":1,"result":{"user":{"id":7}}})", R"({"user":{"id":7}})"},
      {head + R"({"jsonrpc":"2.0","id":1,"result":null})", "null"},
      {head + " \n" R"({"result":5})" "\n ", "5"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n" R"({"result":"x"})", "\"x\""},
      {head + R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", std::nullopt},
      {head + R"([{"result":1}])", std::nullopt},
      {head + R"({"result":1} trailing)", std::nullopt},
      {head + R"({"result":1}{"result":2})", std::nullopt},
      {head, std::nullopt},
      {"HTTP/1.1 200 OK\r\n" R"({"result":1})", std::nullopt},
      {"", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"result\":1}\r\n0\r\n\r\n", std::nullopt},
  };
  // The status code plays no part: the 500 answer still yields its result. Chunked framing is not
  // decoded, so that body starts with the chunk size "c" and fails as JSON.
  for (const auto& c : cases) {
    auto got = rpc_result_of(c.answer);
    EXPECT_EQ(got.has_value(), c.result.has_value()) << c.answer;
    if (got && c.result) {
      EXPECT_EQ(json::serialize(*got), *c.result) << c.answer;
    }
  }
}

// A one-shot backend on a Unix socket: records the request, sends `answer`, closes.
class StubBackend {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached.
  StubBackend(const std::string& dir, std::string answer) : answer_(std::move(answer)) {
    std::filesystem::create_directories(dir + "/olve_assistance");
    // A socket file left at this path would make bind fail, so it is removed first.
    path_ = dir + "/olve_assistance/rpc.sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      // Blocks until a client connects, or until the destructor shuts the listening socket down
      // and accept fails.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      // The request is complete once the head and Content-Length bytes are in.
      while (true) {
        auto sep = received_.find("\r\n\r\n");
        if (sep != std::string::npos) {
          auto cl = received_.find("Content-Length: ");
          // "Content-Length: " is 16 characters long, so the number starts at cl + 16; stoul stops
          // at the line end.
          std::size_t len = std::stoul(received_.substr(cl + 16));
          // The 4 is the blank-line separator, so with a length of 55 the request ends 59 bytes
          // after sep.
          if (received_.size() >= sep + 4 + len) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      (void)::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  // The shutdown comes before the join because the thread may still be waiting in accept when no
  // client came. The join must happen before the members go away, as destroying a joinable thread
  // ends the program.
  ~StubBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  // Joining first means the thread has finished writing received_, so no lock is needed. It waits
  // until a client has been served; a second call skips the join.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string answer_, path_, received_;
  int fd_ = -1;
  std::thread thread_;
};

std::optional<json::value> call(std::string method, json::value params, std::optional<std::string> user) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, rpc_call(method, std::move(params), std::move(user)), boost::asio::use_future);
  // Returns once the coroutine has finished and no work is left, so the future is ready below;
  // get() rethrows anything the coroutine threw.
  ctx.run();
  return f.get();
}

TEST(RpcCall, ExactRequestBytesAndResult) {
  // The process id keeps test processes running at the same time off each other's sockets.
  std::string dir = "/tmp/olve-rpc-test-" + std::to_string(::getpid());
  ::setenv("OLVE_SOCKET_DIR", dir.c_str(), 1);
  {
    // The enclosing block destroys this stub before the next one binds the same path.
    StubBackend backend(dir, "HTTP/1.1 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"user\":{\"id\":7}}}");
    auto result = call("user.me", json::object{}, std::string("alice@example.com"));
    ASSERT_TRUE(result);
    EXPECT_EQ(json::serialize(*result), R"({"user":{"id":7}})");
    EXPECT_EQ(backend.received(),
              "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 55\r\n"
              "Connection: close\r\nX-Olve-User: alice@example.com\r\n\r\n"
              R"({"id":1,"jsonrpc":"2.0","method":"user.me","params":{}})");
  }
  {
    // Without identity there is no X-Olve-User line; the length counts bytes.
    StubBackend backend(dir, "HTTP/1.1 200 OK\r\n\r\n{\"error\":{}}");
    // The "ë" takes two bytes in UTF-8, so a length counted in characters would be one short. The
    // keys are given out of order and must be sent sorted.
    json::object params{{"user_name", "Zoë"}, {"channel_id", 3}};
    EXPECT_FALSE(call("typing.relay", params, std::nullopt));
    std::string body = R"({"id":1,"jsonrpc":"2.0","method":"typing.relay","params":{"channel_id":3,"user_name":"Zoë"}})";
    EXPECT_EQ(backend.received(),
              "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The environment is read on every call: a new directory is used at once.
  std::string other = dir + "-b";
  ::setenv("OLVE_SOCKET_DIR", other.c_str(), 1);
  {
    StubBackend backend(other, "HTTP/1.1 200 OK\r\n\r\n{\"result\":true}");
    auto result = call("system.ping", json::object{}, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->as_bool());
  }
  // Nobody listening: nothing.
  EXPECT_FALSE(call("system.ping", json::object{}, std::nullopt));
  ::unsetenv("OLVE_SOCKET_DIR");
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace olve::backend
