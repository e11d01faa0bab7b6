// The one JSON writer of the project: compact output, object keys in
// ascending byte order at every depth, strings escaped the usual way
// (quotation mark, reverse solidus and control characters; the rest as UTF-8).
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace olve::json {

void append_string(std::string& out, std::string_view text);
void append_value(std::string& out, const boost::json::value& value);
std::string write(const boost::json::value& value);

}  // namespace olve::json
