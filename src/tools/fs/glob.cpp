#include "tools/fs/glob.h"

#include "base/unicode.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>

namespace corvanel::tools::fs {

namespace {

// Alternatives are copies of the glob, so their total size is bounded as well as their count.
constexpr std::size_t kMaxGlobExpansionBytes = 1 << 20;

// The alternatives so far, each the glob's text up to where expansion stands. Every step only
// adds (pieces to each alternative, or alternatives), so a cap passed once stays passed: each
// step is checked against the caps before it is made.
struct GlobExpansion {
  std::vector<std::string> alternatives{std::string()};
  std::size_t bytes = 0;
  bool over = false;

  // `text` after every alternative.
  void append(std::string_view text) {
    if (over || text.empty()) return;
    const std::size_t grown = bytes + text.size() * alternatives.size();
    if (grown > kMaxGlobExpansionBytes) {
      over = true;
      return;
    }
    for (std::string& alternative : alternatives) alternative.append(text);
    bytes = grown;
  }

  // Each alternative once per piece of `inner` (split at its commas), in order.
  void multiply(std::string_view inner) {
    if (over) return;
    const std::size_t pieces = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ',')) + 1;
    if (pieces == 1) return append(inner);
    // The size of the product, known before any of it is built (the counts are far below
    // where these products could overflow).
    const std::size_t count = alternatives.size();
    const std::size_t pieces_bytes = inner.size() + 1 - pieces;
    const std::size_t product_bytes = bytes * pieces + pieces_bytes * count;
    if (count * pieces > kMaxGlobAlternatives || product_bytes > kMaxGlobExpansionBytes) {
      over = true;
      return;
    }
    std::vector<std::string> product;
    product.reserve(count * pieces);
    for (const std::string& alternative : alternatives) {
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = inner.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? inner.size() : comma;
        product.push_back(std::string(alternative).append(inner.substr(start, end - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    alternatives = std::move(product);
    bytes = product_bytes;
  }
};

// Expands `text` from left to right, one group at a time: no recursion, so no depth of groups
// reaches the stack. A group holding another stays literal, as does an unclosed one (with the
// rest of the text).
GlobExpansion expand_glob_groups(std::string_view text) {
  GlobExpansion out;
  while (!out.over) {
    const std::size_t open = text.find('{');
    if (open == std::string_view::npos || open + 1 == text.size()) {
      out.append(text);
      break;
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
      out.append(text);
      break;
    }
    if (nested) {
      out.append(text.substr(0, close + 1));
    } else {
      out.append(text.substr(0, open));
      out.multiply(text.substr(open + 1, close - open - 1));
    }
    text.remove_prefix(close + 1);
  }
  return out;
}

// At most this many characters of a glob are quoted back in a refusal.
constexpr std::size_t kGlobQuotedChars = 200;

bool glob_is_special(char c) {
  return std::string_view("$()+.[\\]^{}|").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view text) {
  GlobExpansion out = expand_glob_groups(text);
  if (out.over) {
    const std::string_view quoted = base::truncate_scalars(text, kGlobQuotedChars);
    return std::unexpected(fmt::format("glob {}{} expands to more than {} alternatives: use a simpler glob with fewer "
                                       "{{a,b}} groups, or run several searches",
                                       quoted, quoted.size() < text.size() ? "\u2026" : "", kMaxGlobAlternatives));
  }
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
