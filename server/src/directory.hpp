// The front proxy's user directory as the reference backend knows it: a JSON
// file (--user-directory) listing users who may have no local record yet.
// cordyl.users.available offers them with "local": false, and
// cordyl.users.claim_federated creates their local user on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olve::server {

struct DirectoryUser {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> alias;
};

// Reads a file holding a JSON array of objects with "name" and at least one
// of "email" and "alias". Throws std::runtime_error naming the problem.
std::vector<DirectoryUser> load_user_directory(const std::string& path);

// The entry whose alias or e-mail equals `username` (ASCII case ignored).
const DirectoryUser* find_directory_user(const std::vector<DirectoryUser>& directory, std::string_view username);

}  // namespace olve::server
