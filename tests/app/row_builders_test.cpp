// The list builders shared by several handlers: LaTeX table and quotation lines, attachment
// tree rows, discipline rows, custom model rows, local paths, plan status rows and the
// notebook's imported-notes origins.
#include "agents/plan/progress.h"
#include "app/settings/custom_endpoint.h"
#include "app/row_builders.h"
#include "notebook/latex/import_steps.h"
#include "notebook/source.h"
#include "support/temp_dir.h"
#include "app/refusal_json.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::app::row_builder_tests {

using Rows = std::vector<std::vector<std::string>>;

// Each row becomes one pipe-delimited line with exactly the given number of cells. With 3 columns,
// {"f"} gains two empty cells and gives "| f |  |  |"; with 2 columns, {"a", "b", "c"} loses its
// last cell. A row without cells still gives a line, while an empty list of rows gives none.
TEST(RowBuilders, TableLinesArePaddedOrCutToTheColumnCount) {
  struct Case {
    Rows rows;
    std::size_t columns;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{{"a", "b"}, {"c", "d", "e"}, {"f"}}, 3, {"| a | b |  |", "| c | d | e |", "| f |  |  |"}},
      {{{"a", "b", "c"}}, 2, {"| a | b |"}},
      {{{}}, 2, {"|  |  |"}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) {
    // The list starts with an entry of its own, so the comparison fails if the builder clears or
    // overwrites the caller's lines instead of appending to them.
    std::vector<std::string> lines = {"kept"};
    notebook::latex::collect_import_lines(c.rows, c.columns, lines);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected) << "columns " << c.columns;
  }
}

// A carriage return is dropped only where a line feed follows it, so "a\rb" and "end\r" keep
// theirs. A final line break opens no further quoted line: "one\r\ntwo\r\n" gives two lines, and
// "\n" gives a single "> ". Empty text stays empty, without a prefix.
TEST(RowBuilders, QuotedParagraphsPrefixEachLineAndDropLineBreakCarriageReturns) {
  struct Case {
    std::string paragraph;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"first line\nsecond line", "> first line\n> second line"},
      {"one\r\ntwo\r\n", "> one\n> two"},
      {"\n", "> "},
      {"", ""},
      {"a\rb", "> a\rb"},
      {"a\n\nb", "> a\n> \n> b"},
      {"end\r", "> end\r"},
  };
  std::vector<std::string> paragraphs;
  for (const Case& c : cases) paragraphs.push_back(c.paragraph);
  const std::vector<std::string> quoted = notebook::latex::quote_paragraphs(paragraphs);
  // The sizes must match before the loop indexes both lists with the same i, so a mismatch ends
  // the test here.
  ASSERT_EQ(quoted.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(quoted[i], cases[i].quoted) << "case " << i;
}

TEST(RowBuilders, AttachmentTreeEntriesReportSizeAndKnownMediaTypes) {
  corvanel::testing::TempDir dir;
  {
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the sizes are read.
    std::ofstream(dir / "notes.txt") << "hello";
    std::ofstream(dir / "blob.zzq") << "abc";
  }
  // The media type comes from the name and the size from the disk: gone.png was never written, yet
  // it reports image/png with size 0. An unknown extension and a folder both give a null type, and
  // the folder's size is 0.
  const std::vector<AttachmentTreeFile> files = {
      {"lab/notes.txt", dir / "notes.txt"},
      {"lab/blob.zzq", dir / "blob.zzq"},
      {"lab/gone.png", dir / "gone.png"},
      {"lab", dir.path()},
  };
  const Json entries = attachment_tree_entry_json(files);
  EXPECT_EQ(entries.dump(), R"([{"path":"lab/notes.txt","size":5,"mime":"text/plain"},)"
                            R"({"path":"lab/blob.zzq","size":3,"mime":null},)"
                            R"({"path":"lab/gone.png","size":0,"mime":"image/png"},)"
                            R"({"path":"lab","size":0,"mime":null}])");
}

TEST(RowBuilders, DisciplineEntriesFollowTheTableAndNameTheirFamily) {
  const Json entries = discipline_entry_json(store::kDisciplines);
  ASSERT_EQ(entries.size(), store::kDisciplines.size());
  EXPECT_EQ(entries.front().dump(), R"({"id":"biology","label":"Biology","family":"stem"})");
  EXPECT_EQ(entries.back().dump(), R"({"id":"other","label":"Other","family":"other"})");
  // The third value selects the family: 0 stem, 1 humanities, 2 social, 3 other. The 9 lies
  // outside that range and must also fall back to other.
  const std::vector<store::Discipline> rows = {
      {"a", "A", 0}, {"b", "B", 1}, {"c", "C", 2}, {"d", "D", 3}, {"e", "E", 9}};
  EXPECT_EQ(discipline_entry_json(rows).dump(),
            R"([{"id":"a","label":"A","family":"stem"},{"id":"b","label":"B","family":"humanities"},)"
            R"({"id":"c","label":"C","family":"social"},{"id":"d","label":"D","family":"other"},)"
            R"({"id":"e","label":"E","family":"other"}])");
}

TEST(RowBuilders, CustomModelRowsKeepTheEndpointsOrder) {
  EXPECT_EQ(custom_models_json({}), Json::array());
  // The ids are deliberately out of alphabetical order, so a builder that sorted them would fail
  // here.
  EXPECT_EQ(custom_models_json({"zeta", "alpha"}).dump(), R"([{"id":"zeta"},{"id":"alpha"}])");
}

TEST(RowBuilders, LocalPathsAreTakenUnchangedAndAnythingElseIsRefused) {
  const Json good = Json::parse(R"(["/home/a.txt", " /home/b dir/ "])");
  auto paths = collect_local_paths(good.get_ref<const Json::array_t&>());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/home/a.txt", " /home/b dir/ "}));

  const Json refused_answer = Json::parse(
      R"({"error":"paths must be a non-empty list of absolute local paths","code":"bad_path"})");
  // One bad element refuses the whole list, as "/a" beside 3 shows. Strings that are empty or hold
  // only whitespace are refused too; the \t\n stays escaped in the raw literal and becomes a real
  // tab and line feed when the JSON is parsed.
  for (const char* text : {R"(["/a", 3])", R"(["   "])", R"(["\t\n"])", R"([null])", R"([["/a"]])", R"([""])"}) {
    const Json elements = Json::parse(text);
    auto refused = collect_local_paths(elements.get_ref<const Json::array_t&>());
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().kind, RefusalKind::invalid_input) << text;
    EXPECT_EQ(refusal_json(refused.error()), refused_answer) << text;
  }
}

TEST(RowBuilders, PlanStatusRowsMarkCurrentBeforeVisited) {
  const std::vector<agents::plan::PlanNode> nodes = {
      {"n1", "Cells", std::nullopt}, {"n2", "Membranes", "summary"}, {"n3", "Transport", std::nullopt}};
  agents::plan::PlanProgress progress;
  // n2 is both visited and current, and its row must say current. n3 is in neither and comes out
  // as upcoming.
  progress.visited = {"n1", "n2"};
  progress.current = "n2";
  EXPECT_EQ(agents::plan::plan_status_rows(nodes, progress).dump(),
            R"([{"id":"n1","title":"Cells","status":"visited"},{"id":"n2","title":"Membranes","status":"current"},)"
            R"({"id":"n3","title":"Transport","status":"upcoming"}])");
  // The progress still names n1 and n2 here, but rows come from the nodes alone, so the result is
  // an empty array.
  EXPECT_EQ(agents::plan::plan_status_rows({}, progress), Json::array());
}

TEST(RowBuilders, ImportOriginsKeepPathAndTimeOnly) {
  store::graph::SourcesDoc sources;
  // This entry also carries a run record, which must not reach the origin. src_a has no time, and
  // its origin keeps that absence rather than an invented value.
  sources["src_b"] = store::graph::SourceEntry{"src_b", "/notes/b.md", "2026-03-01T10:00:00.000Z",
                                               {Json{{"runId", "r1"}}}, {}};
  sources["src_a"] = store::graph::SourceEntry{"src_a", "/notes/a.md", std::nullopt, {}, {}};
  const auto origins = notebook::notebook_import_origins(sources);
  using notebook::NotebookOriginKind;
  const notebook::NotebookOriginMap expected = {
      {"src_a", {NotebookOriginKind::imported_notes, std::nullopt, "/notes/a.md"}},
      {"src_b", {NotebookOriginKind::imported_notes, "2026-03-01T10:00:00.000Z", "/notes/b.md"}},
  };
  EXPECT_EQ(origins, expected);
  EXPECT_TRUE(notebook::notebook_import_origins({}).empty());
}

}  // namespace corvanel::app::row_builder_tests
