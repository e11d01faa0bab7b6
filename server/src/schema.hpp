// JSON Schema pieces for the method table. The same schemas check and
// normalise the parameters of every call and are published by rpc.discover,
// so what the API description says is what the server enforces.
#pragma once

#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace olve::server::schema {

namespace json = boost::json;

// Builders. Every builder returns a schema object that can be extended.
json::object id(std::string_view description = {});  // integer >= 0; digits in a string are accepted too
json::object integer(std::string_view description = {}, std::optional<std::int64_t> minimum = std::nullopt,
                     std::optional<std::int64_t> maximum = std::nullopt);
json::object string(std::string_view description = {}, std::optional<std::size_t> max_length = std::nullopt);
json::object boolean(std::string_view description = {});
json::object enumeration(std::initializer_list<std::string_view> values, std::string_view description = {});
json::object array(json::object items, std::string_view description = {});
json::object any(std::string_view description = {});
json::object null_type();

struct Property {
  std::string name;
  json::object schema;
  bool required = true;
};
json::object object(std::vector<Property> properties, std::string_view description = {});
// A map with arbitrary keys whose values follow `values`.
json::object map(json::object values, std::string_view description = {});
// `schema` or null.
json::object nullable(json::object schema);
json::object one_of(std::vector<json::object> choices, std::string_view description = {});
json::object with_default(json::object schema, json::value value);

// Checks `value` against `schema` (the subset the builders produce: type,
// enum, minimum, maximum, maxLength, items, properties, required, oneOf) and
// normalises it in place: decimal digits in a string become an integer where
// an integer is wanted. Returns the first problem as text, naming `path`.
std::optional<std::string> check(json::value& value, const json::object& schema, const std::string& path);

}  // namespace olve::server::schema
