/*
 * Runs std::regex for tests and hands matches back as plain strings. Each public function takes
 * its regex from one process-wide cache keyed by the pattern text, and those that return groups
 * copy them out of the match, so a result stays valid after the searched text is gone. A malformed
 * pattern throws std::regex_error from the call that uses it.
 */
#include "support/patterns.h"

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace corvanel::testing {
namespace {

// Each pattern is compiled once: a test may match it against every line of an output.
const std::regex& compiled(const std::string& pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<const std::regex>, std::less<>> patterns;
  std::lock_guard lock(mutex);
  // A pattern that fails to compile leaves its slot null, so the next call with it tries again and
  // throws again.
  auto& slot = patterns[pattern];
  if (!slot) slot = std::make_unique<const std::regex>(pattern);
  // The reference outlives the lock because entries are never erased or replaced.
  return *slot;
}

Groups groups_of(const std::match_results<std::string_view::const_iterator>& match) {
  Groups groups;
  groups.reserve(match.size());
  for (const auto& group : match) groups.push_back(group.str());
  return groups;
}

}  // namespace

bool matches(std::string_view text, const std::string& pattern) {
  return std::regex_match(text.begin(), text.end(), compiled(pattern));
}

std::optional<Groups> match_groups(std::string_view text, const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, compiled(pattern))) return std::nullopt;
  return groups_of(match);
}

std::optional<Groups> search(std::string_view text, const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, compiled(pattern))) return std::nullopt;
  return groups_of(match);
}

std::vector<Groups> search_all(std::string_view text, const std::string& pattern) {
  std::vector<Groups> found;
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  // The iterator keeps a pointer to the regex, so it must be the cached one, not a temporary.
  // "\\d+" over "a1b22" gives {"1"} and {"22"}.
  for (Iterator it(text.begin(), text.end(), compiled(pattern)), end; it != end; ++it) found.push_back(groups_of(*it));
  return found;
}

std::string replace_all(std::string_view text, const std::string& pattern, const std::string& format) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), compiled(pattern), format);
  return out;
}

}  // namespace corvanel::testing
