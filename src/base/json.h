#pragma once
// The one in-memory JSON value of the system: an insertion-ordered object map that tells
// unsigned, signed and float numbers apart.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvanel {

using Json = nlohmann::ordered_json;

}  // namespace corvanel

// The value type, its text parser and its writer are compiled once, in base/json.cpp, instead of
// in every file that reads or writes a JSON text: the parser and writer alone cost about 4 s of
// processor time in each such file at -O2. The compiler still sees the inline bodies and inlines
// the small ones.
extern template class nlohmann::detail::serializer<corvanel::Json>;
extern template class nlohmann::detail::lexer<corvanel::Json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<corvanel::Json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::lexer<corvanel::Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<corvanel::Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace corvanel {

// The member `key` of `object`, or null when there is none (a value that is not an object has
// no members).
inline const Json* find_member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace corvanel
