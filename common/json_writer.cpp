/*
 * Serializes a JSON value by walking it recursively and appending to one output string, so nested
 * values need no temporary strings of their own. Object members are sorted through pointers before
 * they are written, which makes the output independent of insertion order. Strings and object keys
 * share one escaping routine.
 */
#include "common/json_writer.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <vector>

namespace olve::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // For a"b the loop meets the quote at i = 1, appends "a", moves run to 2 and writes the escape;
  // the append after the loop then adds "b".
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative, compare below 0x20
    // and be escaped as control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); break;
    // Doubles are left to Boost.JSON for their number format; integers need no such care.
    case boost::json::kind::double_: out += boost::json::serialize(value); break;
    case boost::json::kind::string: append_string(out, value.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = value.get_object();
      // Sort pointers, since the source object is const and its members would be costly to copy.
      // They stay valid because nothing changes the object meanwhile.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // Keys compare as unsigned bytes, so "B" comes before "a", and "a" before "é".
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, kv->key());
        out.push_back(':');
        append_value(out, kv->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write(const boost::json::value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace olve::json
