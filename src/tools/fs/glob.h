#pragma once
// The glob language of `find` and `grep`: `*` within one name, `**` across folders, `?` one
// character, `{a,b}` alternatives; every other character stands for itself (brackets too).
// Each brace alternative becomes one anchored RE2 expression, built once per call:
//
//   auto set = build_glob_set("{*.md,lab/*.csv}");        // error: too many alternatives
//   glob_set_matches(*set, "att_1/lab/a.csv")             -> true
//
// A glob without "/" is matched against the file's name alone, at any depth; one with "/" against
// the whole relative path ("/" between names, never at either end), from any depth unless it
// begins with "/" (the searched folder's top) or "**".
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvanel::tools::fs {

// Brace groups multiply (ten groups of ten would be 10^10 alternatives), so expansion stops here.
inline constexpr std::size_t kMaxGlobAlternatives = 1000;

struct GlobPattern {
  std::shared_ptr<const re2::RE2> expression;  // anchored at both ends
  bool name_only = false;                      // no "/": matched against the last name
};

struct GlobSet {
  std::vector<GlobPattern> patterns;  // one per alternative that compiled, in order; may be empty
};

// The brace-free alternatives of `text` (at least one), or the error text asking for a simpler
// glob when there would be more than kMaxGlobAlternatives. Nested and unclosed groups stay as
// they are and later match literally.
std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view text);

// The expression of one alternative, as text (for tests and the benchmark), and compiled.
std::string glob_expression(std::string_view alternative);
std::optional<GlobPattern> compile_glob(std::string_view alternative);

// expand_braces, then compile_glob on each alternative; alternatives that do not compile are
// dropped. The only error is the expansion cap.
std::expected<GlobSet, std::string> build_glob_set(std::string_view glob);

bool glob_set_matches(const GlobSet& set, std::string_view relative_path);

}  // namespace corvanel::tools::fs
