/*
 * Turns a file path into a media type by reducing the path to its last component, taking what
 * follows the final dot and comparing it with a fixed table. Anything without a match, an empty
 * path included, ends in one generic binary type. All returned views refer to string literals, so
 * they stay valid for the whole run.
 */
#include "media_type.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"

namespace olve {
namespace {

// Looked up by a linear scan: the table is small and the lookup rare.
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> TABLE{{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "text/x-toml"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"wmv", "video/x-ms-wmv"},
}};

}  // namespace

std::string_view media_type_for(std::string_view path) {
  constexpr std::string_view fallback = "application/octet-stream";
  // Cutting at the last slash first keeps a dot in a directory name out of the search:
  // "v1.2/readme" gives "readme", which has no dot.
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return fallback;
  // Only the last dot counts, so "a.tar.gz" yields "gz" and application/gzip. A trailing dot, as
  // in "notes.", leaves an empty extension, which matches no entry.
  std::string ext(name.substr(dot + 1));
  // The table keys are lowercase and the comparison is exact, so a new key has to be lowercase too
  // or it will not be found.
  for (char& c : ext) c = ascii_lower(c);
  for (const auto& [e, type] : TABLE)
    if (e == ext) return type;
  return fallback;
}

}  // namespace olve
