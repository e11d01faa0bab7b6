// The extension-to-media-type table shared by the compiled-in static files
// and the single-page application's files.
#pragma once

#include <string_view>

namespace olve {

// Media type for a file name: the text after the last "." of its last path
// component, looked up without regard to case. A name that only begins with
// "." has no extension. Unknown or missing: application/octet-stream.
std::string_view media_type_for(std::string_view path);

}  // namespace olve
