/*
 * Builds the HTML pages and answers requests for compiled-in static files. render_page derives the
 * RPC path from req.base_path, so that field must be set before it runs; render copies the
 * template's literal pieces unchanged and escapes the values put in the slots. static_files looks
 * the path up in StaticAssets and, with `revalidate` on, lets if_none_match decide between a 304
 * and the full body.
 */
#include "routes/pages.hpp"

#include "assets/static_assets.hpp"
#include "media_type.hpp"
#include "routes/extract.hpp"
#include "routes/fences.hpp"

namespace olve::routes {

void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '&': out += "&#38;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&#60;"; break;
      case '>': out += "&#62;"; break;
      default: out.push_back(c);
    }
  }
}

std::string render(const PageTemplate& page, std::string_view base_path, std::string_view rpc_path) {
  std::size_t size = 0;
  // Only a reservation: 32 bytes are assumed per slot, and a longer value, or one that grows when
  // escaped, makes the string reallocate.
  for (std::size_t i = 0; i < page.count; ++i) size += page.pieces[i].slot < 0 ? page.pieces[i].text.size() : 32;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < page.count; ++i) {
    const TemplatePiece& p = page.pieces[i];
    if (p.slot < 0)
      out += p.text;
    else
      append_html_escaped(out, p.slot == 0 ? base_path : rpc_path);
  }
  return out;
}

std::string rpc_path_from_base(std::string_view base) {
  if (base.empty()) return "/rpc";
  // The size check keeps size() - 3 from wrapping on a shorter base. "/ui" itself becomes empty
  // here and gives "/rpc/rpc", unlike an empty base, which gives "/rpc".
  if (base.size() >= 3 && base.substr(base.size() - 3) == "/ui") base.remove_suffix(3);
  return std::string(base) + "/rpc/rpc";
}

http::Response render_page(const PageTemplate& page, const http::Request& req, const std::string& policy) {
  http::Response r;
  r.content_type = http::TEXT_HTML;
  r.body = http::Body(render(page, req.base_path, rpc_path_from_base(req.base_path)));
  add_page_headers(r, policy);
  return r;
}

bool if_none_match(std::string_view header, std::string_view etag) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(header) == "*") return true;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view tag = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Only the header's side loses its W/, so `etag` must be passed without one. With the header
    // W/"a", "b" and the etag "a" including its quotes, the first round matches.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

http::Response static_files(const http::Request& req, bool revalidate) {
  auto path_or = path_text(req, "path");
  if (auto* rejection = std::get_if<http::Response>(&path_or)) return std::move(*rejection);
  const std::string& path = std::get<std::string>(path_or);
  auto entry = assets::StaticAssets::get(path);
  if (!entry) {
    http::Response r;
    r.status = 404;
    return r;
  }
  http::Response r;
  add_static_headers(r);
  if (revalidate) {
    r.headers.push_back({"etag", std::string(entry->etag)});
    r.headers.push_back({"cache-control", "no-cache"});
    // Tested after the headers are added, so a 304 carries the same etag and cache-control as a
    // full answer.
    if (const std::string* tags = req.headers.find("if-none-match"); tags && if_none_match(*tags, entry->etag)) {
      r.status = 304;
      return r;
    }
  }
  r.content_type = media_type_for(path);
  r.body = http::Body::view(entry->data);  // compiled-in bytes: sent without a copy
  if (auto copy = assets::StaticAssets::file_copy(*entry)) r.body.set_file_copy({copy->fd, copy->offset});
  return r;
}

}  // namespace olve::routes
