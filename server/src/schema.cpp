/*
 * Builds JSON Schema objects and checks values against the keywords those builders use. The
 * builders return plain JSON objects that can be nested, made nullable or given a default. check
 * walks schema and value together, calls itself for choices, elements and properties, and returns
 * the first problem as text, or nothing. It may also change the value, turning digit strings into
 * integers, so callers must go on with the value they passed in.
 */
#include "schema.hpp"

#include <limits>

#include "common/text.hpp"

namespace olve::server::schema {
namespace {

void describe(json::object& s, std::string_view description) {
  if (!description.empty()) s["description"] = description;
}

// Names the actual type in error texts, as in "must be an integer, not a string".
std::string kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

std::string type_phrase(std::string_view type) {
  if (type == "integer") return "an integer";
  if (type == "string") return "a string";
  if (type == "boolean") return "a boolean";
  if (type == "array") return "an array";
  if (type == "object") return "an object";
  if (type == "null") return "null";
  if (type == "number") return "a number";
  return std::string(type);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Does `value` have JSON type `type`? Converts a digit string to an integer
// when an integer is wanted.
bool matches_type(json::value& value, std::string_view type) {
  if (type == "integer") {
    // A uint64 that fits is stored as int64, so the range check and the parameter getters meet one
    // kind. Doubles are refused, even 3.0.
    if (value.is_int64() || value.is_uint64()) {
      if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        value = static_cast<std::int64_t>(value.get_uint64());
      return true;
    }
    if (value.is_string()) {
      std::string_view s = value.get_string();
      // The largest uint64, 18446744073709551615, has 20 digits. Signs and spaces fail the digit
      // test, so "-5" is not accepted as an integer.
      if (s.empty() || s.size() > 20) return false;
      for (char c : s)
        if (c < '0' || c > '9') return false;
      // Twenty digits can still exceed a uint64. The view s points into value, so value is
      // overwritten only after parsing.
      auto n = parse_u64(s);
      if (!n) return false;
      // "42" becomes the int64 42. A number too big for that stays unsigned, so check can call it
      // out of range and not of the wrong type.
      if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        value = static_cast<std::int64_t>(*n);
      else
        value = *n;
      return true;
    }
    return false;
  }
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_bool();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // A type name not listed above lets any value pass.
  return true;
}

}  // namespace

// The minimum of 0 keeps clients from sending -1, the value Params uses for an id too large to
// exist.
json::object id(std::string_view description) {
  json::object s{{"type", "integer"}, {"minimum", 0}};
  describe(s, description);
  return s;
}

// Both bounds are inclusive, and a bound that is not given leaves its keyword out.
json::object integer(std::string_view description, std::optional<std::int64_t> minimum,
                     std::optional<std::int64_t> maximum) {
  json::object s{{"type", "integer"}};
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  describe(s, description);
  return s;
}

// The limit counts code points, not bytes.
json::object string(std::string_view description, std::optional<std::size_t> max_length) {
  json::object s{{"type", "string"}};
  if (max_length) s["maxLength"] = *max_length;
  describe(s, description);
  return s;
}

json::object boolean(std::string_view description) {
  json::object s{{"type", "boolean"}};
  describe(s, description);
  return s;
}

json::object enumeration(std::initializer_list<std::string_view> values, std::string_view description) {
  json::array e;
  for (auto v : values) e.emplace_back(v);
  json::object s{{"type", "string"}, {"enum", std::move(e)}};
  describe(s, description);
  return s;
}

json::object array(json::object items, std::string_view description) {
  json::object s{{"type", "array"}, {"items", std::move(items)}};
  describe(s, description);
  return s;
}

// Without a type keyword check accepts every kind of value, null included.
json::object any(std::string_view description) {
  json::object s;
  describe(s, description);
  return s;
}

json::object null_type() { return json::object{{"type", "null"}}; }

json::object object(std::vector<Property> properties, std::string_view description) {
  json::object props;
  // Stays out of the schema when no property is required.
  json::array required;
  for (auto& p : properties) {
    if (p.required) required.emplace_back(p.name);
    props[p.name] = std::move(p.schema);
  }
  json::object s{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  describe(s, description);
  return s;
}

// For objects with free keys: each value must fit the one schema, whatever its key.
json::object map(json::object values, std::string_view description) {
  json::object s{{"type", "object"}, {"additionalProperties", std::move(values)}};
  describe(s, description);
  return s;
}

// Turns "type": "string" into ["string", "null"]. A schema whose type is absent or already a list
// comes back unchanged.
json::object nullable(json::object schema) {
  auto it = schema.find("type");
  if (it != schema.end() && it->value().is_string()) {
    json::array types{it->value(), "null"};
    it->value() = std::move(types);
  }
  return schema;
}

json::object one_of(std::vector<json::object> choices, std::string_view description) {
  json::array list;
  for (auto& c : choices) list.emplace_back(std::move(c));
  json::object s{{"oneOf", std::move(list)}};
  describe(s, description);
  return s;
}

// The default is not checked against the schema, and it takes effect only for an optional
// parameter that was left out or null.
json::object with_default(json::object schema, json::value value) {
  schema["default"] = std::move(value);
  return schema;
}

std::optional<std::string> check(json::value& value, const json::object& s, const std::string& path) {
  // The first choice that fits wins, so order matters: for "12", integer before string yields 12,
  // while string first keeps the text. Each choice works on a copy so a failed one leaves no
  // conversion behind. If none fits, the first choice's problem is reported.
  if (auto it = s.find("oneOf"); it != s.end()) {
    std::optional<std::string> first;
    for (const auto& choice : it->value().as_array()) {
      json::value copy = value;
      auto problem = check(copy, choice.as_object(), path);
      if (!problem) {
        value = std::move(copy);
        return std::nullopt;
      }
      if (!first) first = problem;
    }
    return first;
  }
  if (auto it = s.find("type"); it != s.end()) {
    bool ok = false;
    std::string wanted;
    if (it->value().is_string()) {
      ok = matches_type(value, it->value().get_string());
      wanted = type_phrase(it->value().get_string());
    } else {
      for (const auto& t : it->value().as_array()) {
        if (!wanted.empty()) wanted += " or ";
        wanted += type_phrase(t.as_string());
        // Once one type has matched, the others are not tried, so they cannot convert the value
        // again; the loop goes on only to finish the phrase, such as "an integer or null".
        if (!ok && matches_type(value, t.as_string())) ok = true;
      }
    }
    if (!ok) return path + " must be " + wanted + ", not " + kind_name(value);
  }
  // A null that passed the type test is done. This lets a nullable enumeration take null without
  // listing it among its choices.
  if (value.is_null()) return std::nullopt;
  if (auto it = s.find("enum"); it != s.end()) {
    bool found = false;
    std::string choices;
    for (const auto& e : it->value().as_array()) {
      if (e == value) found = true;
      if (!choices.empty()) choices += ", ";
      choices += e.is_string() ? std::string(e.get_string()) : json::serialize(e);
    }
    if (!found) return path + " must be one of " + choices;
  }
  if (value.is_int64()) {
    std::int64_t n = value.get_int64();
    if (auto it = s.find("minimum"); it != s.end() && n < it->value().to_number<std::int64_t>())
      return path + " must be at least " + std::to_string(it->value().to_number<std::int64_t>());
    if (auto it = s.find("maximum"); it != s.end() && n > it->value().to_number<std::int64_t>())
      return path + " must be at most " + std::to_string(it->value().to_number<std::int64_t>());
  } else if (value.is_uint64()) {
    // Unsigned values that fit were converted by matches_type, so one still unsigned after an
    // integer test lies above the int64 range and so above any maximum from integer().
    if (s.contains("maximum") || (s.contains("type") && s.at("type") == "integer")) return path + " is out of range";
  }
  if (value.is_string()) {
    if (auto it = s.find("maxLength"); it != s.end()) {
      auto max = it->value().to_number<std::uint64_t>();
      if (code_points(value.get_string()) > max)
        return path + " must be at most " + std::to_string(max) + " characters long";
    }
  }
  if (value.is_array()) {
    if (auto it = s.find("items"); it != s.end()) {
      auto& arr = value.get_array();
      // Elements are checked in place, so ["1", "2"] becomes [1, 2] for integer items. The index
      // joins the path, as in "parameter 'ids'[1]".
      for (std::size_t i = 0; i < arr.size(); ++i)
        if (auto p = check(arr[i], it->value().as_object(), path + "[" + std::to_string(i) + "]")) return p;
    }
  }
  if (value.is_object()) {
    auto& obj = value.get_object();
    // A null counts as missing here, just like an absent key.
    if (auto it = s.find("required"); it != s.end()) {
      for (const auto& r : it->value().as_array()) {
        auto f = obj.find(r.as_string());
        if (f == obj.end() || f->value().is_null()) return path + "." + std::string(r.as_string()) + " is missing";
      }
    }
    if (auto it = s.find("properties"); it != s.end()) {
      for (const auto& [name, sub] : it->value().as_object()) {
        auto f = obj.find(name);
        // Required keys were handled above, so an absent one is optional. Keys the schema does not
        // name are left alone.
        if (f == obj.end()) continue;
        if (auto p = check(f->value(), sub.as_object(), path + "." + std::string(name))) return p;
      }
    }
    // Applies to every key of the object, including any named under properties. A boolean value of
    // this keyword is ignored.
    if (auto it = s.find("additionalProperties"); it != s.end() && it->value().is_object()) {
      for (auto& kv : obj)
        if (auto p = check(kv.value(), it->value().as_object(), path + "." + std::string(kv.key()))) return p;
    }
  }
  return std::nullopt;
}

}  // namespace olve::server::schema
