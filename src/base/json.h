#pragma once
// The one in-memory JSON value of the system: an insertion-ordered object map that tells
// unsigned, signed and float numbers apart.
#include <nlohmann/json.hpp>

#include <string_view>

namespace corvanel {

using Json = nlohmann::ordered_json;

// The member `key` of `object`, or null when there is none (a value that is not an object has
// no members).
inline const Json* find_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace corvanel
