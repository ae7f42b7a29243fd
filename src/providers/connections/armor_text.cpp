/*
 * Scans a tail of text for a character outside four blanks; empty input gives false.
 */
#include "providers/connections/armor_text.h"

#include <algorithm>

namespace corvanel::providers::connections {

bool rest_has_text(std::string_view rest) {
  return std::ranges::any_of(rest, [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
}

}  // namespace corvanel::providers::connections
