// The page templates, compiled into the executable at build time as lists
// of literal pieces and value slots.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace olve::routes {

struct TemplatePiece {
  std::string_view text;  // literal text, when slot < 0
  int slot;               // 0: base_path, 1: rpc_path
};

struct PageTemplate {
  const TemplatePiece* pieces;
  std::size_t count;
  // CSP hash sources ('sha256-...' separated by spaces) of the inline
  // scripts and of the inline event handlers, computed from the markup
  // when the template is compiled.
  std::string_view script_hashes;
  std::string_view handler_hashes;
};

extern const PageTemplate ChatTemplate;
extern const PageTemplate EditorTemplate;
extern const PageTemplate IndexTemplate;

// Inserted values are HTML-escaped: " & ' < > as numeric references.
void append_html_escaped(std::string& out, std::string_view text);

std::string render(const PageTemplate& page, std::string_view base_path, std::string_view rpc_path);

}  // namespace olve::routes
