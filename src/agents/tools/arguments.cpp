/*
 * Looks up members of a tool call's arguments.
 */
#include "agents/tools/arguments.h"

#include "base/unicode.h"

namespace corvanel::agents::tools {

const Json* argument(const Json& arguments, std::string_view key) { return find_member(arguments, key); }

std::optional<std::string> trimmed_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  // A text of white space alone passes this test and gives an empty string, which callers can tell
  // from none.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(base::trim(value->get_ref<const std::string&>()));
}

}  // namespace corvanel::agents::tools
