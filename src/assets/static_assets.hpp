// The static files compiled into the executable: a path-sorted table whose
// bytes live in the executable's read-only data and are never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace olve::assets {

class StaticAssets {
 public:
  struct Entry {
    std::string_view path;  // relative, "/"-separated, no leading "/"
    std::string_view data;
    std::string_view etag;  // strong entity tag: the SHA-256 of the bytes in hex, quoted
  };

  // Exact, case-sensitive lookup after turning backslashes into "/"; no other
  // normalisation.
  static std::optional<Entry> get(std::string_view path);

  // Where the entry's bytes also lie in a sealed in-memory file, made on the
  // first call from the files of at least FILE_COPY_MIN bytes: a descriptor
  // that lives as long as the process and the entry's offset in it. Nothing
  // for smaller files, or when the file cannot be made.
  struct FileCopy {
    int fd;
    std::uint64_t offset;
  };
  static constexpr std::size_t FILE_COPY_MIN = 64 * 1024;
  static std::optional<FileCopy> file_copy(const Entry& entry);

  static const Entry* begin() { return entries_; }
  static const Entry* end() { return entries_ + count_; }

 private:
  static const Entry entries_[];
  static const std::size_t count_;
};

}  // namespace olve::assets
