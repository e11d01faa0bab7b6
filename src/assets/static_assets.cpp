#include "assets/static_assets.hpp"

#include <algorithm>
#include <string>

namespace olve::assets {

std::optional<StaticAssets::Entry> StaticAssets::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(begin(), end(), key, [](const Entry& e, const std::string& k) { return e.path < k; });
  if (it == end() || it->path != key) return std::nullopt;
  return *it;
}

}  // namespace olve::assets
