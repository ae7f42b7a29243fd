#pragma once
// The one in-memory JSON value of the system: an insertion-ordered object map that tells
// unsigned, signed and float numbers apart.
#include <nlohmann/json.hpp>

namespace corvanel {

using Json = nlohmann::ordered_json;

}  // namespace corvanel
