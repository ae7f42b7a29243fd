#pragma once
// A log field written whole, past the bound every other field has (base/log.cpp cuts a field
// after 4 KiB): for text whose holder bounds it already, such as the last 64 KiB of a
// program's standard error that the bridge keeps.
//
//   log::debug(target, "claude CLI stderr (process closed) stderr={:whole}", log::Whole{tail});
//
// The format names such a field "{:whole}", which only this type accepts:
// the check where the event is written lets no other value through unbounded. Under a plain
// "{}" a Whole is bounded as every field is.
#include <fmt/core.h>

#include <algorithm>
#include <string_view>

namespace corvanel::log {

struct Whole {
  std::string_view text;
};

}  // namespace corvanel::log

template <>
struct fmt::formatter<corvanel::log::Whole> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    constexpr std::string_view kSpec = "whole";
    auto it = ctx.begin();
    if (it == ctx.end() || *it == '}') return it;  // "{}": bounded as every field is
    for (char c : kSpec) {
      if (it == ctx.end() || *it != c) ctx.on_error("a whole log field is written {:whole}");
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("a whole log field is written {:whole}");
    return it;
  }
  auto format(const corvanel::log::Whole& whole, fmt::format_context& ctx) const {
    return std::copy(whole.text.begin(), whole.text.end(), ctx.out());
  }
};
