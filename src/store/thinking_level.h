#pragma once
// How hard a model is asked to think, by position: "off", "minimal", "low", "medium", "high",
// "xhigh", "max". Engines map it to their own wire values.
#include <optional>
#include <string_view>

namespace corvanel::store {

enum class ThinkingLevel { off, minimal, low, medium, high, xhigh, max };

std::string_view thinking_level_name(ThinkingLevel level);
// Exact match, case included.
std::optional<ThinkingLevel> thinking_level_from_name(std::string_view name);

}  // namespace corvanel::store
