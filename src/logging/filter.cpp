#include "logging/filter.h"

#include "base/unicode.h"

#include "base/env.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace corvanel::logging {
namespace {

using spdlog::level::level_enum;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<level_enum> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, level_enum>, 6> levels{{
      {"trace", level_enum::trace},
      {"debug", level_enum::debug},
      {"info", level_enum::info},
      {"warn", level_enum::warn},
      {"error", level_enum::err},
      {"off", level_enum::off},
  }};
  for (const auto& [name, level] : levels) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

// A target is one run of printable ASCII without the filter's own separators.
bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return c > ' ' && c < 0x7f && c != ',' && c != '=';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = std::min(text.find(',', start), text.size());
    auto directive = base::trim(text.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    auto equals = directive.find('=');
    bool bare = equals == std::string_view::npos;
    auto target = bare ? std::string_view() : base::trim(directive.substr(0, equals));
    auto level = parse_level(bare ? directive : base::trim(directive.substr(equals + 1)));
    if (!level || (!bare && !is_target(target))) return std::nullopt;
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
    filter.directives_.push_back({std::string(target), *level});
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best == nullptr ? level_enum::off : best->level;
}

spdlog::level::level_enum LogFilter::most_verbose() const {
  auto level = level_enum::off;
  for (const auto& d : directives_) level = std::min(level, d.level);
  return level;
}

LogFilter choose_filter(const std::optional<std::string>& corvanel_log, const std::optional<std::string>& general) {
  for (const auto* source : {&corvanel_log, &general}) {
    if (!*source) continue;
    auto text = base::trim(**source);
    if (text.empty()) continue;
    if (auto filter = LogFilter::parse(text)) return *std::move(filter);
  }
  return *LogFilter::parse("info");
}

LogFilter log_filter() {
  return choose_filter(base::env_text("CORVANEL_LOG"), base::env_text(std::string(kGeneralFilterVariable).c_str()));
}

}  // namespace corvanel::logging
