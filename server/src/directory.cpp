/*
 * Loads a JSON list of users into memory and looks entries up by alias or e-mail. Loading is all
 * or nothing: the first bad entry throws, so a returned list holds only entries with a name and at
 * least one of the two keys the lookup compares. The lookup is a linear scan that relies on no
 * order.
 */
#include "directory.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace olve::server {

namespace json = boost::json;

namespace {

// Folds only A to Z, independent of the locale: "Bob" equals "bOB", while a non-ASCII letter must
// match byte for byte.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A missing key, null and "" all count as absent, so an entry with "email": "" still needs an
// alias. A value of another type throws.
std::optional<std::string> text_field(const json::object& entry, std::string_view key) {
  const json::value* v = entry.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error("field '" + std::string(key) + "' must be text");
  std::string s(v->as_string());
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// An empty array is valid and gives an empty list. Unknown keys are ignored, and repeated aliases
// or e-mails are not rejected.
std::vector<DirectoryUser> load_user_directory(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the user directory " + path);
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(text.str(), ec);
  if (ec || !doc.is_array()) throw std::runtime_error("the user directory " + path + " is not a JSON array");
  std::vector<DirectoryUser> out;
  std::size_t index = 0;
  for (const auto& item : doc.as_array()) {
    try {
      if (!item.is_object()) throw std::runtime_error("not an object");
      const auto& entry = item.as_object();
      DirectoryUser user;
      auto name = text_field(entry, "name");
      if (!name) throw std::runtime_error("no name");
      user.name = *name;
      user.email = text_field(entry, "email");
      user.alias = text_field(entry, "alias");
      if (!user.email && !user.alias) throw std::runtime_error("neither alias nor email");
      out.push_back(std::move(user));
    } catch (const std::runtime_error& e) {
      // Puts the file and the position in front of the inner message. Positions count from 0, so
      // the third entry is reported as entry 2.
      throw std::runtime_error("user directory " + path + ", entry " + std::to_string(index) + ": " + e.what());
    }
    ++index;
  }
  return out;
}

// The first match wins when several entries share a key. The pointer leads into the caller's
// vector and is valid only while that vector is neither changed nor destroyed.
const DirectoryUser* find_directory_user(const std::vector<DirectoryUser>& directory, std::string_view username) {
  for (const auto& user : directory)
    if ((user.alias && same_text(*user.alias, username)) || (user.email && same_text(*user.email, username)))
      return &user;
  return nullptr;
}

}  // namespace olve::server
