// How an operation reports failure: a value or an error, never an exception
// across a module boundary. The error is the text operators see unless the
// caller needs something else (an HTTP answer, a reason word).
#pragma once

#include <boost/system/result.hpp>
#include <string>

namespace olve {

template <class T, class E = std::string>
using Result = boost::system::result<T, E>;

}  // namespace olve
