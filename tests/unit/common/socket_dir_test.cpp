/*
 * Pins the socket paths composed from an optional socket directory and an optional home directory.
 * The first test passes an explicit Environment, so it is independent of the process; the second
 * changes the real environment variables and calls the overloads that read them.
 */
#include "common/socket_dir.hpp"

#include <gtest/gtest.h>

namespace olve::socket_dir {
namespace {

TEST(SocketDir, ComposedPaths) {
  struct Case {
    std::optional<std::string> dir, home;
    std::string ui, events, rpc;
  } cases[] = {
      {"/run/s", "/home/u", "/run/s/olve_assistance/ui.sock", "/run/s/olve_assistance/events.sock",
       "/run/s/olve_assistance/rpc.sock"},
      {"/run/s/", std::nullopt, "/run/s/olve_assistance/ui.sock", "/run/s/olve_assistance/events.sock",
       "/run/s//olve_assistance/rpc.sock"},
      {"", "/home/u", "olve_assistance/ui.sock", "olve_assistance/events.sock", "/olve_assistance/rpc.sock"},
      {std::nullopt, "/home/u", "/home/u/olve/var/sockets/olve_assistance/ui.sock",
       "/home/u/olve/var/sockets/olve_assistance/events.sock", "/home/u/olve/var/sockets/olve_assistance/rpc.sock"},
      {std::nullopt, "/home/u/", "/home/u/olve/var/sockets/olve_assistance/ui.sock",
       "/home/u//olve/var/sockets/olve_assistance/events.sock",
       "/home/u//olve/var/sockets/olve_assistance/rpc.sock"},
      {std::nullopt, std::nullopt, "/tmp/olve/var/sockets/olve_assistance/ui.sock",
       "/tmp/olve/var/sockets/olve_assistance/events.sock", "/root/olve/var/sockets/olve_assistance/rpc.sock"},
      {std::nullopt, "", "olve/var/sockets/olve_assistance/ui.sock", "/olve/var/sockets/olve_assistance/events.sock",
       "/olve/var/sockets/olve_assistance/rpc.sock"},
  };
  // The three functions do not join paths alike, so they can't be merged without changing results.
  // With dir "/run/s/" only the rpc path gets a double slash; with home "/home/u/" events gets one
  // too. With neither set, ui and events fall back to /tmp but rpc to /root. An empty dir still
  // counts as set.
  for (const auto& c : cases) {
    Environment env{c.dir, c.home};
    EXPECT_EQ(ui_sock_path(env), c.ui);
    EXPECT_EQ(events_sock_path(env), c.events);
    EXPECT_EQ(rpc_sock_path(env), c.rpc);
  }
}

TEST(SocketDir, ReadsEnvironmentAfresh) {
  ::setenv("OLVE_SOCKET_DIR", "/a", 1);
  EXPECT_EQ(rpc_sock_path(), "/a/olve_assistance/rpc.sock");
  ::setenv("OLVE_SOCKET_DIR", "/b", 1);
  // The changed variable must show at once, so a path cached by the first call would fail here.
  EXPECT_EQ(rpc_sock_path(), "/b/olve_assistance/rpc.sock");
  ::setenv("OLVE_SOCKET_DIR", "/\xFF", 1);  // not UTF-8: counts as unset
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(events_sock_path(), "/h/olve/var/sockets/olve_assistance/events.sock");
  ::unsetenv("OLVE_SOCKET_DIR");
}

}  // namespace
}  // namespace olve::socket_dir
