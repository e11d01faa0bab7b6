/*
 * Builds the three socket paths from an environment snapshot passed in as a value, so the same
 * snapshot gives the same paths.
 */
#include "common/socket_dir.hpp"

#include "common/text.hpp"

namespace olve::socket_dir {

Environment read_environment() { return Environment{env_text("OLVE_SOCKET_DIR"), env_text("HOME")}; }

std::string path_join(const std::string& left, const std::string& right) {
  if (left.empty()) return right;
  if (!right.empty() && right.front() == '/') return right;  // an absolute right side replaces the left
  if (left.back() == '/') return left + right;
  return left + "/" + right;
}

std::string ui_sock_path(const Environment& env) {
  // A set but empty socket_dir still counts as set, and joining then gives the relative path
  // "olve_assistance/ui.sock".
  std::string base = env.socket_dir ? *env.socket_dir : path_join(env.home.value_or("/tmp"), "olve/var/sockets");
  return path_join(path_join(base, "olve_assistance"), "ui.sock");
}

std::string events_sock_path(const Environment& env) {
  // The default is concatenated here, so a home of "/home/u/" keeps a double slash that
  // ui_sock_path avoids.
  std::string base = env.socket_dir ? *env.socket_dir : env.home.value_or("/tmp") + "/olve/var/sockets";
  return path_join(path_join(base, "olve_assistance"), "events.sock");
}

std::string rpc_sock_path(const Environment& env) {
  std::string base = env.socket_dir ? *env.socket_dir : env.home.value_or("/root") + "/olve/var/sockets";
  // Plain concatenation: an empty base gives the absolute "/olve_assistance/rpc.sock", unlike the
  // joined paths.
  return base + "/olve_assistance/rpc.sock";
}

}  // namespace olve::socket_dir
