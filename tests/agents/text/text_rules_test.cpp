/*
 * Pins the exact output of small text helpers that clean titles, split names into words and build
 * keys for comparing them, followed by helpers for call usage, sheet sections and fact references.
 * The cases sit on the borders of each rule: which marks go, which stay, and which become a blank.
 * Similar helpers differ on purpose-sized details such as white space or letter case, so one
 * cannot stand in for another.
 */
#include "agents/text/record_helpers.h"
#include "agents/text/text_rules.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::agents::text {
namespace {

using Words = std::vector<std::string_view>;

TEST(TextRules, TitleCleaningTrims) {
  // Marks are removed wherever they stand, not only in pairs around a word, so an underscore
  // inside a name is lost too.
  EXPECT_EQ(strip_emphasis_marks("**Cell** _walls_ and `snake_case`"), "Cell walls and snakecase");
  EXPECT_EQ(trim_leading_markers("## > - * #Heading # kept"), "Heading # kept");
  EXPECT_EQ(trim_leading_markers("\u3000# x"), "x");
  EXPECT_EQ(trim_leading_markers("—x"), "—x");  // an em dash is not a list mark
  EXPECT_EQ(trim_trailing_sentence_marks("Why is the sky blue? ! \u2026 "), "Why is the sky blue");
  EXPECT_EQ(trim_trailing_sentence_marks("Photosynthesis…"), "Photosynthesis");
  EXPECT_EQ(trim_trailing_punctuation("Done. "), "Done. ");  // white space stops it
  EXPECT_EQ(trim_trailing_punctuation("Done?!…;"), "Done");
  EXPECT_EQ(trim_trailing_punctuation(""), "");
}

TEST(TextRules, WrappingMarksGoButOtherPunctuationStays) {
  EXPECT_EQ(trim_wrapping_marks(" (“Entropy always rises”) "), "Entropy always rises");
  // Guillemets are not wrapping marks here, so nothing is removed and the full stop inside stays
  // as well.
  EXPECT_EQ(trim_wrapping_marks("«Entropy.»"), "«Entropy.»");
  EXPECT_EQ(trim_wrapping_marks("'[`x`]'"), "x");
  EXPECT_EQ(trim_wrapping_marks("\"Done.\""), "Done.");
  EXPECT_EQ(trim_wrapping_marks("\"\""), "");
}

TEST(TextRules, QuoteFreeWords) {
  EXPECT_EQ(quote_free_words("don’t"), "dont");    // a curly apostrophe joins the word
  EXPECT_EQ(quote_free_words("don't"), "don't");   // a straight one stays
  // Each mark becomes one blank and blanks are not merged: the bracket, the comma and the existing
  // space give three between a and b.
  EXPECT_EQ(quote_free_words("(a), b."), " a   b ");
  EXPECT_EQ(quote_free_words("H2O+CO2-x/y"), "H2O+CO2-x/y");
  EXPECT_EQ(quote_free_words("a\tb\nc"), "a\tb\nc");
  EXPECT_EQ(quote_free_words("Ωμέγα x²"), "Ωμέγα x²");  // another script and a superscript digit
  // Guillemets, curly double quotes and backticks vanish, while U+201A and U+201B each turn into a
  // blank, which doubles the blanks beside "low".
  EXPECT_EQ(quote_free_words("«“q”» \u201Alow\u201B `c`"), "q  low  c");
  // The literal is in two pieces because b is a hex digit and would otherwise be read as part of
  // the \xFF escape.
  EXPECT_EQ(quote_free_words("a\xFF" "b"), "a b");  // an ill-formed byte is one blank
}

TEST(TextRules, NameWords) {
  // Plus, hyphen, slash and straight apostrophe are trimmed only from the ends of a word, and a
  // word made of them alone disappears; double quotes stay.
  EXPECT_EQ(name_words(" + cell-wall -x- 'quoted' \"dq\" /a/ "),
            (Words{"cell-wall", "x", "quoted", "\"dq\"", "a"}));
  EXPECT_TRUE(name_words("  + - ' / ").empty());
  EXPECT_EQ(name_words("one\u2003two"), (Words{"one", "two"}));
}

TEST(TextRules, ComparisonKey) {
  EXPECT_EQ(comparison_key("Cell-Wall"), "cellwall");
  EXPECT_EQ(comparison_key("cell wall"), comparison_key("CELL_WALL"));
  EXPECT_EQ(comparison_key("cell\twall"), "cell\twall");  // only blanks are left out
  EXPECT_EQ(comparison_key("ÉTÉ"), "été");
  // Character by character: a final capital sigma takes the ordinary small sigma.
  EXPECT_EQ(comparison_key("ΟΔΟΣ"), "οδοσ");
  // Here the sigma at the end of a word takes its final form, so this key and comparison_key can
  // differ for the same text and must not be compared with each other.
  EXPECT_EQ(normalize_for_match("ΟΔΟΣ"), "οδος");
}

TEST(TextRules, NormalizeForMatch) {
  EXPECT_EQ(normalize_for_match("\t The  Krebs\ncycle\r\n"), "the krebs cycle");
  EXPECT_EQ(normalize_for_match(""), "");
  EXPECT_EQ(normalize_for_match(" \u00A0 "), "");
}

TEST(RecordHelpers, CallUsageCarriesTheFourCounters) {
  auto usage = call_usage_from_engine(engine::EngineUsage{120, 30, 0, 0});
  EXPECT_EQ(store::session::call_usage_to_json_value(usage).dump(),
            R"({"inputTokens":120,"outputTokens":30,"cacheReadTokens":0,"cacheWriteTokens":0})");
}

// A local type with just the two members that section_to_drop reads, which works because the
// helper accepts a list of any such type.
struct Section {
  std::string heading;
  std::string markdown;
};

TEST(RecordHelpers, SectionToDrop) {
  const std::string five = "one two three four five";
  struct Case {
    std::vector<Section> sheet;
    std::optional<std::size_t> pick;
  };
  // The longest section is picked, but one headed exactly "Watch out" is passed over unless it is
  // the only section; when several sections all have that heading, there is no pick.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"A", five}, {"B", five}}, 1},                        // a tie: the later one
      {{{"Watch out", five}}, 0},                             // the only section is a candidate
      {{{"Watch out", five + " six seven"}, {"B", "short"}}, 1},
      {{{"watch out", five}, {"B", "x"}}, 0},                 // letter case matters
      {{{"Watch out:", five}, {"B", "x"}}, 0},                // so does a colon
      {{{"Watch out", five}, {"Watch out", "x"}}, std::nullopt},
      {{{"A", "x y"}, {"B", five}, {"C", "z"}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(section_to_drop(c.sheet), c.pick);
}

struct Fact {
  std::string id;
  std::string name;
};

TEST(RecordHelpers, FactReferences) {
  const std::vector<Fact> facts = {{"n1", "Osmosis"}, {"n2", ""}, {"n1", "Second"}};
  const std::vector<std::string> ids = {"n1", "n2", "n9", "N1"};
  // The first fact with an id wins, so the second n1 is ignored. An empty name is kept as it is,
  // while an id without a fact stands in for its own name; N1 shows that letter case counts.
  EXPECT_EQ(fact_references(ids, facts),
            (std::vector<std::string>{"Osmosis [n1]", " [n2]", "n9 [n9]", "N1 [N1]"}));
}

}  // namespace
}  // namespace corvanel::agents::text
