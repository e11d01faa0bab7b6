#include "assets/static_assets.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace olve::assets {
namespace {

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The large files copied once into one memory file, sealed against change.
// Its pages can be spliced into a socket without a copy, which writing the
// executable's read-only data cannot do.
struct FileCopies {
  int fd = -1;
  std::vector<std::int64_t> offsets;  // per entry; -1: not copied

  FileCopies() {
    const auto count = static_cast<std::size_t>(StaticAssets::end() - StaticAssets::begin());
    offsets.assign(count, -1);
    int memfd = ::memfd_create("olve-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return;
    std::int64_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view data = StaticAssets::begin()[i].data;
      if (data.size() < StaticAssets::FILE_COPY_MIN) continue;
      if (!write_fully(memfd, data)) {
        ::close(memfd);
        offsets.assign(count, -1);
        return;
      }
      offsets[i] = at;
      at += static_cast<std::int64_t>(data.size());
    }
    ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    fd = memfd;
  }
};

}  // namespace

std::optional<StaticAssets::Entry> StaticAssets::get(std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(begin(), end(), key, [](const Entry& e, const std::string& k) { return e.path < k; });
  if (it == end() || it->path != key) return std::nullopt;
  return *it;
}

std::optional<StaticAssets::FileCopy> StaticAssets::file_copy(const Entry& entry) {
  if (entry.data.size() < FILE_COPY_MIN) return std::nullopt;
  static const FileCopies copies;  // made once, on first use, by whichever thread comes first
  if (copies.fd < 0) return std::nullopt;
  auto it = std::lower_bound(begin(), end(), entry.path, [](const Entry& e, std::string_view k) { return e.path < k; });
  if (it == end() || it->path != entry.path) return std::nullopt;
  std::int64_t offset = copies.offsets[static_cast<std::size_t>(it - begin())];
  if (offset < 0) return std::nullopt;
  return FileCopy{copies.fd, static_cast<std::uint64_t>(offset)};
}

}  // namespace olve::assets
