/*
 * Copies the environment value into its own string before validating it, so later environment
 * changes cannot alter the result.
 */
#include "base/env.h"

#include "base/unicode.h"

#include <cstdlib>

namespace corvanel::base {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace corvanel::base
