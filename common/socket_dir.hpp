// Where the sockets shared with the backend live. The base directory is
// OLVE_SOCKET_DIR verbatim (even when empty), else $HOME/olve/var/sockets;
// the three sockets compose their paths slightly differently, and the
// differences are kept on purpose because peers look for these exact paths.
#pragma once

#include <optional>
#include <string>

namespace olve::socket_dir {

struct Environment {
  std::optional<std::string> socket_dir;  // OLVE_SOCKET_DIR, if set and valid UTF-8
  std::optional<std::string> home;        // HOME, if set and valid UTF-8
};

Environment read_environment();

// Joins like a filesystem path: one separator unless `left` already ends with
// one; an empty `left` yields `right` alone.
std::string path_join(const std::string& left, const std::string& right);

// <base>/olve_assistance/ui.sock, path-joined; home fallback "/tmp".
std::string ui_sock_path(const Environment& env);
// Same composition as the UI socket; home fallback "/tmp".
std::string events_sock_path(const Environment& env);
// Text composition base + "/olve_assistance/rpc.sock"; home fallback "/root".
std::string rpc_sock_path(const Environment& env);

inline std::string events_sock_path() { return events_sock_path(read_environment()); }
inline std::string rpc_sock_path() { return rpc_sock_path(read_environment()); }

}  // namespace olve::socket_dir
