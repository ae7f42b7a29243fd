/*
 * Pins down the separate steps of the LaTeX import with small literal inputs and exact results.
 * Table text is split at top-level separators, then turned into rows whose cells lose their rules,
 * are converted and get their pipes escaped. The smaller scanners under this, for optional
 * arguments, separators and rules, have their own cases, mostly about where scanning stops on
 * nested, escaped or unclosed input. The last tests cover which file names count as TeX and how a
 * list of sources is converted.
 */
#include "notebook/latex/import_steps.h"

#include <gtest/gtest.h>

namespace corvanel::notebook::latex {
namespace {

// Splits the body at row ends and pulls rows until none is left. The pieces are views into `body`,
// which must outlive the loop.
std::vector<std::vector<std::string>> table_rows(std::string_view body) {
  const LatexImportContext import;
  const TableContext context{import, 1};
  const std::vector<std::string_view> rows = split_latex_top_level(body, "\\\\");
  std::vector<std::vector<std::string>> out;
  std::size_t position = 0;
  while (auto row = next_table_row(rows, position, context)) out.push_back(std::move(*row));
  // Rows without content are consumed as well, so the position ends past the last piece even when
  // nothing was returned.
  EXPECT_EQ(position, rows.size());
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(NextTableRow, KeepsRowsWithContent) {
  EXPECT_EQ(table_rows("a & b \\\\ \\hline c & d \\\\"), (Rows{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(table_rows("\\toprule\n a & b \\\\ \\midrule \\cmidrule(lr){1-2} \\\\ \\bottomrule"), (Rows{{"a", "b"}}));
  EXPECT_EQ(table_rows("  &  & \\\\ x & y"), (Rows{{"x", "y"}}));
  EXPECT_EQ(table_rows("x|y & \\& z & $a & b$"), (Rows{{"x\\|y", "& z", "$a & b$"}}));
  // A bracket opening a row is read as the optional argument of a row break and dropped. "[1] & x"
  // therefore keeps an empty first cell, while an unclosed bracket stays as text.
  EXPECT_EQ(table_rows("[2pt] a & b"), (Rows{{"a", "b"}}));
  EXPECT_EQ(table_rows("[1] & x"), (Rows{{"", "x"}}));
  EXPECT_EQ(table_rows("[unclosed & x"), (Rows{{"[unclosed", "x"}}));
  // The inner table's separators do not split the outer row; its finished Markdown becomes one
  // cell, with every pipe escaped.
  EXPECT_EQ(table_rows("\\begin{tabular}{cc} p & q \\\\ r & s \\end{tabular} & t"),
            (Rows{{"\\| p \\| q \\|\n\\| --- \\| --- \\|\n\\| r \\| s \\|", "t"}}));
  EXPECT_TRUE(table_rows("\\hline \\\\ \\cline{1-2}").empty());
}

TEST(ConvertTableCells, StripsRulesConvertsAndEscapesPipesWithoutTrimming) {
  const LatexImportContext import;
  const std::vector<std::string_view> cells = {"\\hline a|b", "  ", "\\cline{2-3}c"};
  // The blank cell stays as an empty string, keeping one result per input cell so columns line up.
  EXPECT_EQ(convert_table_cells(cells, TableContext{import, 0}), (std::vector<std::string>{"a\\|b", "", "c"}));
}

TEST(ReadOptionalLatexArg, Table) {
  struct Case {
    std::string text;
    std::size_t start;
    std::optional<std::string> content;
    // Index just past the closing bracket, or `start` unchanged when no argument is found: "[2pt]
    // a" gives 5, "[never" gives 0. One line feed before the bracket is allowed, a blank line is
    // not.
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"[2pt] a", 0, "2pt", 5},
      {"  \n [x] y", 0, "x", 7},
      {" \n\n[x]", 0, std::nullopt, 0},
      {"[a[b]c] d", 0, "a[b]c", 7},
      {"[a{]}b] d", 0, "a{]}b", 7},
      {"[a\\]b] d", 0, "a\\]b", 6},
      {"[never", 0, std::nullopt, 0},
      {"x [y]", 1, "y", 5},
      {"no", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const OptionalArg arg = read_optional_latex_arg(c.text, c.start);
    EXPECT_EQ(arg.content ? std::optional<std::string>(std::string(*arg.content)) : std::nullopt, c.content) << c.text;
    EXPECT_EQ(arg.end, c.end) << c.text;
  }
}

TEST(SplitLatexTopLevel, Separators) {
  using Pieces = std::vector<std::string_view>;
  // "\itemsep" is no separator although it begins with "\item", because more letters follow.
  EXPECT_EQ(split_latex_top_level("\\item a \\itemsep2pt \\item b", "\\item"), (Pieces{"", " a \\itemsep2pt ", " b"}));
  EXPECT_EQ(split_latex_top_level("a & {b & c} & \\& d", "&"), (Pieces{"a ", " {b & c} ", " \\& d"}));
  // Pieces number one more than separators, so a trailing separator leaves an empty last piece and
  // empty text gives one empty piece.
  EXPECT_EQ(split_latex_top_level("a \\\\ b \\\\", "\\\\"), (Pieces{"a ", " b ", ""}));
  EXPECT_EQ(split_latex_top_level("", "&"), (Pieces{""}));
}

TEST(StripTableRules, Table) {
  // Each rule becomes one space, arguments included; an unclosed argument is swallowed to the end
  // of the text.
  EXPECT_EQ(strip_table_rules("\\hline x \\endfirsthead"), "  x  ");
  EXPECT_EQ(strip_table_rules("\\cmidrule(lr){2-3}y"), " y");
  EXPECT_EQ(strip_table_rules("\\cline{1-2}"), " ");
  EXPECT_EQ(strip_table_rules("\\cline{unclosed"), " ");
  EXPECT_EQ(strip_table_rules("\\cmidrule(lr"), " ");
}

TEST(IsTexFileName, Table) {
  for (const char* name : {"a.tex", "B.TEX", ".tex", "dir.v2/x.TeX"}) EXPECT_TRUE(is_tex_file_name(name)) << name;
  for (const char* name : {"tex", "a.tex.bak", "a.texx", "a.md", "a."}) EXPECT_FALSE(is_tex_file_name(name)) << name;
}

TEST(ConvertTexSources, ConvertsOnlyTexMembersInPlace) {
  const std::vector<LatexSource> sources = {
      {"notes.md", "keep   this\n\nas is"},
      {"PAPER.TEX", "First   line\nsecond line\n\nNext paragraph"},
      {"main.tex.bak", "x   y"},
  };
  const std::vector<LatexSource> converted = convert_tex_sources(sources, sources);
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(converted.size(), 3u);
  EXPECT_EQ(converted[0].text, sources[0].text);
  EXPECT_EQ(converted[1].name, "PAPER.TEX");
  EXPECT_EQ(converted[1].text, "First line second line\n\nNext paragraph\n");
  EXPECT_EQ(converted[2].text, sources[2].text);
}

}  // namespace
}  // namespace corvanel::notebook::latex
