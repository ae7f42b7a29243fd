#include "base/log.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvanel::log {
namespace {

struct Registry {
  std::mutex mutex;
  LoggerFactory factory;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<spdlog::logger> default_factory(std::string_view target) {
  auto base = spdlog::default_logger();
  return base->clone(std::string(target));
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// A field (a replacement field of the format) may hold text from outside: an address, an
// endpoint's error, a path. Each is written whole up to this many bytes; a longer one keeps
// that many and ends with "…[<its length> bytes, cut]", except a field formatted
// ":whole" (log::Whole, base/log_whole.h), whose holder bounds it. A value that could pass for
// more fields is quoted (append_field_text). What the sinks do to control characters is theirs
// (logging/layout.h).
constexpr std::size_t kMaxFieldBytes = 4096;
constexpr std::string_view kWholeSpec = ":whole";

// A field's text as written: its first kMaxFieldBytes bytes (never half a UTF-8 character),
// then how long it was when cut. A field could pass for more name=value pairs in the line (a
// model id "big foreground=false chat=chat_x"): one that follows a name and "=" and holds a
// space, "=" or a quote, or one set in the prose that holds "=" or a quote, is written in
// quotes with each quote and backslash inside it after a backslash. Any other field is written
// as it is, so that ordinary values and prose stay bare.
void append_field_text(fmt::memory_buffer& out, std::string_view field, bool bounded, bool named) {
  std::string_view kept = field;
  if (bounded && field.size() > kMaxFieldBytes) {
    std::size_t cut = kMaxFieldBytes;
    while (cut > 0 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
    kept = field.substr(0, cut);
  }
  const std::string_view ends_early = named ? std::string_view(" =\"") : std::string_view("=\"");
  const bool quoted = kept.find_first_of(ends_early) != std::string_view::npos;
  if (!quoted) {
    out.append(kept);
  } else {
    out.push_back('"');
    for (std::size_t i = 0; i < kept.size();) {
      const std::size_t special = std::min(kept.find_first_of("\"\\", i), kept.size());
      out.append(kept.substr(i, special - i));
      if (special == kept.size()) break;
      out.push_back('\\');
      out.push_back(kept[special]);
      i = special + 1;
    }
  }
  if (kept.size() < field.size()) fmt::format_to(fmt::appender(out), "\u2026[{} bytes, cut]", field.size());
  if (quoted) out.push_back('"');
}

// The replacement field that starts at `at` (its opening brace) formatted alone and bounded;
// answers the position after its closing brace. Automatic argument numbers are made explicit,
// those of a nested width or precision too, so that the field formats by itself.
std::size_t append_field(fmt::memory_buffer& out, std::string_view format, std::size_t at, int& next_automatic,
                         fmt::format_args args) {
  std::size_t end = at + 1;
  for (int depth = 1; end < format.size() && depth > 0; ++end) {
    if (format[end] == '{') ++depth;
    if (format[end] == '}') --depth;
  }
  const std::string_view inside = format.substr(at + 1, end - at - 2);
  const std::size_t colon = inside.find(':');
  const std::string_view id = inside.substr(0, colon);
  std::string alone = "{";
  alone += id.empty() ? std::to_string(next_automatic++) : std::string(id);
  if (colon != std::string_view::npos) {
    const std::string_view spec = inside.substr(colon);
    for (std::size_t i = 0; i < spec.size(); ++i) {
      alone += spec[i];
      if (spec[i] == '{' && i + 1 < spec.size() && spec[i + 1] == '}') alone += std::to_string(next_automatic++);
    }
  }
  alone += '}';
  const bool whole = colon != std::string_view::npos && inside.substr(colon) == kWholeSpec;
  fmt::memory_buffer field;
  fmt::vformat_to(fmt::appender(field), alone, args);
  const bool named = at > 0 && format[at - 1] == '=';
  append_field_text(out, std::string_view(field.data(), field.size()), !whole, named);
  return end;
}

// The event's text: the format's own text as it stands, each field bounded. The format was
// checked where the event is written.
void format_event(fmt::memory_buffer& out, std::string_view format, fmt::format_args args) {
  int next_automatic = 0;
  for (std::size_t i = 0; i < format.size();) {
    const std::size_t brace = format.find_first_of("{}", i);
    out.append(format.substr(i, std::min(brace, format.size()) - i));
    if (brace == std::string_view::npos) break;
    const bool doubled = brace + 1 < format.size() && format[brace + 1] == format[brace];
    if (format[brace] == '}' || doubled) {  // "{{" or "}}"
      out.push_back(format[brace]);
      i = brace + (doubled ? 2 : 1);
      continue;
    }
    i = append_field(out, format, brace, next_automatic, args);
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> for_target(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = r.factory ? r.factory(target) : default_factory(target);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_logger_factory(LoggerFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.factory = std::move(factory);
  r.loggers.clear();
}

bool enabled(std::string_view target, Level level) { return for_target(target)->should_log(to_spdlog(level)); }

namespace detail {

void write(std::string_view target, Level level, fmt::string_view format, fmt::format_args args) {
  auto logger = for_target(target);
  auto spd_level = to_spdlog(level);
  if (!logger->should_log(spd_level)) return;
  fmt::memory_buffer text;
  try {
    format_event(text, std::string_view(format.data(), format.size()), args);
  } catch (const std::exception& e) {
    // A bad runtime argument (a width out of range) costs the event, never the caller.
    logger->log(spdlog::level::err, fmt::format("log event could not be formatted: {}", e.what()));
    return;
  }
  logger->log(spd_level, std::string_view(text.data(), text.size()));
}

}  // namespace detail

}  // namespace corvanel::log
