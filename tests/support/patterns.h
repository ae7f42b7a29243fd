// Regular expressions (ECMAScript syntax) for tests, compiled in one file of the test support:
// <regex> instantiates its whole compiler in every unit that uses it, some 2 s each.
//   EXPECT_TRUE(matches(id, "msg_[0-9a-z]+_[0-9a-f]{8}"));
//   auto token = search(out, "cvd_[0-9a-f]{64}");          // (*token)[0]: the match
//   for (const Groups& heading : search_all(xml, "<h(\\d)>([^<]*)</h\\1>")) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::testing {

// The whole match, then each group ("" for one that took no part).
using Groups = std::vector<std::string>;

// Whether the whole of `text` matches.
bool matches(std::string_view text, const std::string& pattern);
// The groups when the whole of `text` matches.
std::optional<Groups> match_groups(std::string_view text, const std::string& pattern);
// The first match anywhere in `text`.
std::optional<Groups> search(std::string_view text, const std::string& pattern);
// Every match, left to right, none overlapping.
std::vector<Groups> search_all(std::string_view text, const std::string& pattern);
// `text` with every match replaced by `format` ("$&" the match, "$1" a group).
std::string replace_all(std::string_view text, const std::string& pattern, const std::string& format);

}  // namespace corvanel::testing
