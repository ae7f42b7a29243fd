// The edge cases of the glob translation and the listing order that the other glob tests leave
// out: exact expressions, name-only patterns, three stars, "?" and "/", the empty pattern, and
// the folded order (equal folded names keep listing order; "Z" before "ä"; "a.txt" before "a/").
#include "base/unicode.h"
#include "tools/fs/glob.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::tools::fs {
namespace {

TEST(GlobEdges, ExpressionsAndNameOnly) {
  auto star_md = compile_glob("*.md");
  ASSERT_TRUE(star_md.has_value());
  EXPECT_TRUE(star_md->name_only);
  EXPECT_EQ(glob_expression("*.md"), "^[^/]*\\.md$");
  EXPECT_FALSE(compile_glob("notes/*.md")->name_only);
  EXPECT_EQ(glob_expression("notes/*.md"), "^(?:[^/]+/)*notes/[^/]*\\.md$");
  EXPECT_EQ(glob_expression("***"), "^.*[^/]*$");
  EXPECT_EQ(glob_expression("$()+.[\\]^{|}"), "^\\$\\(\\)\\+\\.\\[\\\\\\]\\^\\{\\|\\}$");
  auto empty = compile_glob("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->name_only);
}

TEST(GlobEdges, Matching) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"notes/*.md", "notes/a.md", true},      {"notes/*.md", "x/notes/a.md", true},
      {"notes/*.md", "notes/sub/a.md", false}, {"/notes/*.md", "x/notes/a.md", false},
      {"/notes/*.md", "notes/a.md", true},     {"**/a.md", "a.md", true},
      {"**/a.md", "x/y/a.md", true},           {"a?b", "a/b", false},
      {"a?b", "axb", true},                    {"x/**", "x/y/z", true},
      {"", "x", false},                        {"(a)+", "(a)+", true},
  };
  for (const Case& k : cases) {
    auto set = build_glob_set(k.glob);
    ASSERT_TRUE(set) << k.glob;
    EXPECT_EQ(glob_set_matches(*set, k.path), k.matches) << k.glob << " on " << k.path;
  }
}

TEST(ListingOrder, FoldedStableAndByteWise) {
  std::vector<std::string> names = {"B", "a", "A", "\xC3\xA4x", "Z", "a/", "a.txt"};
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& x, const std::string& y) { return base::compare_folded(x, y) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A", "a.txt", "a/", "B", "Z", "\xC3\xA4x"}));
}

}  // namespace
}  // namespace corvanel::tools::fs
