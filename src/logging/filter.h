#pragma once
// The event filter: which events of which target are written, one filter for every
// destination. Its text is a comma-separated list of directives, each a level or a target
// prefix and a level joined by "=":
//
//   "info"                                   info and above everywhere
//   "warn,corvanel_api=debug"                warn, but debug for targets starting corvanel_api
//   "corvanel_store::jsonio=trace"           only that target (and those it prefixes), nothing else
//
// Levels are trace, debug, info, warn, error and off (any letter case). The longest matching
// target prefix decides; an event whose target matches no prefix falls to the bare level, or
// is dropped when there is none. A later directive for the same prefix replaces an earlier one.
#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::logging {

class LogFilter {
 public:
  // Parses the directive text; nullopt when any directive does not parse or there is none.
  static std::optional<LogFilter> parse(std::string_view text);

  // The least severe level written for `target` (spdlog::level::off: nothing).
  spdlog::level::level_enum level_for(std::string_view target) const;
  // The least severe level any target can write.
  spdlog::level::level_enum most_verbose() const;

 private:
  struct Directive {
    std::string target;  // empty: the bare level
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// The filter variable after CORVANEL_LOG: spdlog's own.
inline constexpr std::string_view kGeneralFilterVariable = "SPDLOG_LEVEL";

// The first of the two texts (our variable, then the general one) that is present, not blank
// after trimming and parses; else "info". Absent stands for unset or not valid UTF-8.
LogFilter choose_filter(const std::optional<std::string>& corvanel_log, const std::optional<std::string>& general);

// choose_filter over CORVANEL_LOG and the general filter variable of the environment.
LogFilter log_filter();

}  // namespace corvanel::logging
