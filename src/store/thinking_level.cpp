/*
 * Turns a thinking level into its name and back through one table indexed by the enum's value, so
 * the names must keep the order of the enumerators.
 */
#include "store/thinking_level.h"

#include <array>

namespace corvanel::store {
namespace {

constexpr std::array<std::string_view, 7> kNames = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

}  // namespace

std::string_view thinking_level_name(ThinkingLevel level) { return kNames[static_cast<std::size_t>(level)]; }

std::optional<ThinkingLevel> thinking_level_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<ThinkingLevel>(i);
  }
  return std::nullopt;
}

}  // namespace corvanel::store
