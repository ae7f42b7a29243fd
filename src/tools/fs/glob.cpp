#include "tools/fs/glob.h"

#include <fmt/core.h>
#include <re2/re2.h>

namespace corvanel::tools::fs {

namespace {

// Alternatives are copies of the glob, so their total size is bounded as well as their count.
constexpr std::size_t kMaxGlobExpansionBytes = 1 << 20;

struct GlobExpansion {
  std::vector<std::string> alternatives;
  std::size_t bytes = 0;
  bool over = false;

  void add(std::string alternative) {
    bytes += alternative.size();
    alternatives.push_back(std::move(alternative));
    if (alternatives.size() > kMaxGlobAlternatives || bytes > kMaxGlobExpansionBytes) over = true;
  }
};

// Appends the alternatives of `text` to `out`, each after `lead`; stops once `out` is over.
void expand_glob_into(std::string_view lead, std::string_view text, GlobExpansion& out) {
  if (out.over) return;
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos || open + 1 == text.size()) {
    out.add(std::string(lead).append(text));
    return;
  }
  std::size_t depth = 1;
  std::size_t close = open + 1;
  bool nested = false;
  for (; close < text.size(); ++close) {
    if (text[close] == '{') {
      ++depth;
      nested = true;
    } else if (text[close] == '}' && --depth == 0) {
      break;
    }
  }
  if (close == text.size()) {
    out.add(std::string(lead).append(text));
    return;
  }
  const std::string_view prefix = text.substr(0, open);
  const std::string_view inner = text.substr(open + 1, close - open - 1);
  const std::string_view suffix = text.substr(close + 1);
  if (nested) {
    // The group stays literal; only the rest of the text expands.
    expand_glob_into(std::string(lead).append(text.substr(0, close + 1)), suffix, out);
    return;
  }
  std::size_t start = 0;
  while (!out.over) {
    std::size_t comma = inner.find(',', start);
    const std::string_view piece = inner.substr(start, comma == std::string_view::npos ? inner.size() - start
                                                                                       : comma - start);
    std::string head = std::string(lead).append(prefix).append(piece);
    expand_glob_into(head, suffix, out);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

bool glob_is_special(char c) {
  return std::string_view("$()+.[\\]^{}|").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view text) {
  GlobExpansion out;
  expand_glob_into({}, text, out);
  if (out.over)
    return std::unexpected(fmt::format("glob {} expands to more than {} alternatives: use a simpler glob with fewer "
                                       "{{a,b}} groups, or run several searches",
                                       text, kMaxGlobAlternatives));
  return std::move(out.alternatives);
}

std::string glob_expression(std::string_view alternative) {
  const bool name_only = alternative.find('/') == std::string_view::npos;
  std::string expression = "^";
  if (alternative.starts_with('/')) {
    alternative.remove_prefix(1);
  } else if (!alternative.starts_with("**") && !name_only) {
    expression += "(?:[^/]+/)*";
  }
  for (std::size_t i = 0; i < alternative.size(); ++i) {
    const char c = alternative[i];
    if (c == '*' && i + 1 < alternative.size() && alternative[i + 1] == '*') {
      if (i + 2 < alternative.size() && alternative[i + 2] == '/') {
        expression += "(?:[^/]+/)*";
        i += 2;
      } else {
        expression += ".*";
        i += 1;
      }
    } else if (c == '*') {
      expression += "[^/]*";
    } else if (c == '?') {
      expression += "[^/]";
    } else {
      if (glob_is_special(c)) expression += '\\';
      expression += c;
    }
  }
  expression += '$';
  return expression;
}

std::optional<GlobPattern> compile_glob(std::string_view alternative) {
  RE2::Options options;
  options.set_log_errors(false);
  auto expression = std::make_shared<const RE2>(glob_expression(alternative), options);
  if (!expression->ok()) return std::nullopt;
  return GlobPattern{std::move(expression), alternative.find('/') == std::string_view::npos};
}

std::expected<GlobSet, std::string> build_glob_set(std::string_view glob) {
  auto alternatives = expand_braces(glob);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  GlobSet set;
  for (const std::string& alternative : *alternatives) {
    if (auto pattern = compile_glob(alternative)) set.patterns.push_back(std::move(*pattern));
  }
  return set;
}

bool glob_set_matches(const GlobSet& set, std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  for (const GlobPattern& pattern : set.patterns) {
    if (RE2::FullMatch(pattern.name_only ? name : relative_path, *pattern.expression)) return true;
  }
  return false;
}

}  // namespace corvanel::tools::fs
