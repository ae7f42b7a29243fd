#include "notebook/annotations.h"

#include "store/session/record_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::notebook {
namespace {

using enum HighlightColor;

// The marked pieces as text, "|"-separated, with the colour's initial.
std::string pieces_of(std::string_view text, const std::vector<HighlightSpan>& spans) {
  std::string out;
  for (const HighlightSpan& piece : place_highlights_in_markdown(text, spans)) {
    if (!out.empty()) out += "|";
    out += std::string(1, "kec"[static_cast<int>(piece.color)]) + ":" + std::string(text.substr(piece.start, piece.end - piece.start));
  }
  return out;
}

TEST(PlaceHighlightsInMarkdown, Table) {
  struct Case {
    std::string text;
    std::vector<HighlightSpan> spans;
    std::string pieces;
  };
  const std::vector<Case> cases = {
      {"see $x^2 + y$ now", {{6, 8, key}}, "k:$x^2 + y$"},
      {"see \\(a+b\\) now", {{6, 7, key}}, "k:\\(a+b\\)"},
      {"a `code span` b", {{4, 6, key}}, "k:`code span`"},
      {"a **strong run** b", {{5, 8, key}}, "k:**strong run**"},
      {"go [the link](https://x.org) now", {{5, 7, key}}, "k:[the link](https://x.org)"},
      {"go <https://x.org> now", {{8, 9, key}}, "k:<https://x.org>"},
      {"\\ce{H2O} and \\SI[x]{3}{m}", {{1, 2, key}, {20, 21, exam}}, "k:\\ce{H2O}|e:\\SI[x]{3}{m}"},
      // Not one of the macros: only the backslash and one letter are atomic.
      {"\\alpha beta", {{1, 3, key}}, "k:\\al"},
      {"0123456789abcdefghij", {{0, 10, key}, {5, 20, exam}}, "k:0123456789abcdefghij"},
      {"0123456789abcdefghij", {{0, 10, key}, {10, 20, exam}}, "k:0123456789|e:abcdefghij"},
      // Two colours that meet inside a code span or link, each widened over it, keep their
      // colours: the construct goes to the first.
      {"see `a code` here", {{0, 9, key}, {9, 17, exam}}, "k:see `a code`|e:here"},
      {"go [the link](https://x.org) now", {{0, 8, key}, {8, 32, exam}}, "k:go [the link](https://x.org)|e:now"},
      {"go [the link](https://x.org) now", {{0, 8, key}, {8, 20, confusing}}, "k:go [the link](https://x.org)"},
      {"para one\n```\ncode\n```\npara two", {{0, 30, key}}, "k:para one|k:para two"},
      {"$$\na\nb\n$$\nafter\n$$ x $$\nend", {{0, 30, key}}, "k:after|k:end"},
      {"- one\n- two", {{0, 11, key}}, "k:one|k:two"},
      {"## Title", {{0, 8, key}}, "k:Title"},
      {"####### seven", {{0, 13, key}}, "k:####### seven"},
      {"> quoted", {{0, 8, key}}, "k:quoted"},
      {"| a | b |\n|---|:-:|", {{0, 19, key}}, "k:a|k:b"},
      {"| a \\| b | c |\n|---|---|", {{0, 15, key}}, "k:a \\| b|k:c"},  // an escaped pipe stays in its cell
      // A row without its delimiter row is a paragraph.
      {"| a | b |", {{0, 9, key}}, "k:| a | b |"},
      // Inside quotes and items the blocks are read as outside them: a quoted table's cells, no
      // fence, display or delimiter row (marks before "|", "```" or "$$" unmade them).
      {"> Intro\n>\n> | aa | bb |\n> |---|---|\n> | cc | dd |", {{0, 50, key}}, "k:Intro|k:aa|k:bb|k:cc|k:dd"},
      {"> ```\n> code\n> ```\n> after", {{0, 28, key}}, "k:after"},
      {"> > $$\n> > x\n> > $$\n> > after", {{0, 33, key}}, "k:after"},
      {"1. item\n\n   ```\n   code\n   ```\n2. next", {{0, 40, key}}, "k:item|k:next"},
      {"   \n- ", {{0, 6, key}}, ""},
      {"one\r\ntwo\r\n", {{0, 8, key}}, "k:one|k:two"},
      // Not read as "$$" nor as "$"; a mark between the two would part them.
      {"a $$b", {{2, 3, key}}, "k:$$"},
      // Intraword "_" opens no emphasis, and nothing runs across a formula or a line end.
      {"The variable my_value holds $x_1$ here.", {{0, 27, key}}, "k:The variable my_value holds"},
      {"We log math_log.\n\nEntropy grows.\n\n$S_2 - S_1$ holds.", {{18, 32, key}}, "k:Entropy grows."},
      {"a_b\nc_d", {{2, 5, key}}, "k:b|k:c"},
      {"See snake_case names and [the law](https://x.org/Second_law) here.", {{15, 20, key}}, "k:names"},
      {"The mass is 2 * 18 g of \\ce{CuSO4 * 5H2O} now.", {{0, 33, key}}, "k:The mass is 2 * 18 g of \\ce{CuSO4 * 5H2O}"},
      {"an *aside* here", {{0, 5, key}}, "k:an *aside*"},
      {"2 * 3 * 4 is 24", {{0, 3, key}}, "k:2 *"},
      // An edge before an escaped character or inside "**" moves out of it.
      {"a \\*b and **c", {{3, 6, key}}, "k:\\*b"},
      {"", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces_of(c.text, c.spans), c.pieces) << c.text;
}

TEST(PlaceHighlightsInMarkdown, UnclosedOpenersStayLinear) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "[$*`_~\\(<http";
  const auto pieces = place_highlights_in_markdown(text, {{0, text.size(), key}});
  EXPECT_FALSE(pieces.empty());
}

store::session::SessionRecord record_of(const std::string& json) {
  auto record = store::session::parse_session_record(json);
  EXPECT_TRUE(record.has_value());
  return record.value_or(store::session::SessionRecord{});
}

TEST(CollectExportAnnotations, SortsHighlightsNotesAndBookmarks) {
  const std::string long_text(150, 'w');
  const auto record = record_of(R"({"id": "c", "title": "t", "messages": [
      {"role": "user", "id": "u1", "content": "alpha beta gamma"},
      {"role": "user", "id": "u2", "content": ")" + long_text.substr(0, 119) + R"(   )" + long_text + R"("}],
    "annotations": [
      {"id": "1", "kind": "highlight", "color": "key", "anchor": {"messageId": "u1", "quote": "beta", "prefix": "", "suffix": "", "start": 6, "end": 10}, "note": "n"},
      {"id": "2", "kind": "highlight", "color": "exam", "anchor": {"messageId": "u1", "quote": "gone", "prefix": "", "suffix": "", "start": 0, "end": 4}},
      {"id": "3", "kind": "highlight", "color": "exam", "anchor": {"messageId": "u1", "quote": "gamma", "prefix": "", "suffix": "", "start": 11, "end": 16}},
      {"id": "4", "kind": "bookmark", "anchor": {"messageId": "u2", "quote": "", "prefix": "", "suffix": "", "start": 0, "end": 0}},
      {"id": "5", "kind": "bookmark", "anchor": {"messageId": "deleted", "quote": "", "prefix": "", "suffix": "", "start": 0, "end": 0}},
      {"id": "6", "kind": "bookmark", "anchor": {"messageId": "u1", "quote": " alpha\n beta ", "prefix": "", "suffix": "", "start": 0, "end": 10}}]})");
  const ExportAnnotations a = collect_export_annotations(record);
  ASSERT_EQ(a.notes.size(), 1u);
  EXPECT_EQ(a.notes[0]->id, "1");
  ASSERT_EQ(a.moved.size(), 1u);
  EXPECT_EQ(a.moved[0]->id, "2");
  EXPECT_EQ(a.spans.at("u1"), (std::vector<HighlightSpan>{{6, 10, key}, {11, 16, exam}}));
  ASSERT_EQ(a.bookmarks.size(), 3u);
  EXPECT_EQ(a.bookmarks[0].text, long_text.substr(0, 119) + "\xE2\x80\xA6");  // 120 characters, trailing space gone
  EXPECT_EQ(a.bookmarks[1].text, "");
  EXPECT_EQ(a.bookmarks[2].text, "alpha beta");
}

}  // namespace
}  // namespace corvanel::notebook
