/*
 * Exercises small helpers on in-memory values: splitting and finding quotes, picking strings out
 * of JSON, dropping provenance points of one chat, and pairing rubric criteria with grades. The
 * tables favour edges such as empty input, overlapping matches and lists of unequal length. Order
 * matters in nearly all of them, so results are compared as whole lists or by index.
 */
#include "store/graph/provenance.h"
#include "store/session/grade_slots.h"
#include "store/session/quotes.h"

#include <gtest/gtest.h>

namespace corvanel::store {
namespace {

TEST(RecordHelpers, QuoteLines) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    Lines lines;
  };
  // A "\r\n" pair ends a line as "\n" does, but a lone "\r" stays in the text. A final newline
  // opens no further line, so "\n" gives one empty quoted line and "" gives none.
  const Case cases[] = {
      {"a\r\nb\n", Lines{"> a", "> b"}},
      {"", Lines{}},
      {"\n", Lines{"> "}},
      {"one", Lines{"> one"}},
      {"a\rb\n\nc", Lines{"> a\rb", "> ", "> c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(session::quote_lines(c.text), c.lines) << c.text;
}

TEST(RecordHelpers, QuoteOccurrencesOverlap) {
  using Offsets = std::vector<std::size_t>;
  // The last two arguments bound the offset where a match may start, both ends included: "aa"
  // starts at 0 and at 1 in "aaa".
  EXPECT_EQ(session::quote_occurrences(u"aaa", u"aa", 0, 1), (Offsets{0, 1}));
  EXPECT_EQ(session::quote_occurrences(u"xaxa", u"a", 0, 3), (Offsets{1, 3}));
  EXPECT_EQ(session::quote_occurrences(u"xaxa", u"a", 2, 3), (Offsets{3}));
  // A first offset above the last is an empty range, even when text and quote are both empty.
  EXPECT_TRUE(session::quote_occurrences(u"abc", u"b", 2, 1).empty());
  EXPECT_TRUE(session::quote_occurrences(u"", u"", 1, 0).empty());
}

TEST(RecordHelpers, CollectStringItems) {
  Json array = Json::parse(R"(["a", 1, null, ["b"], {"c": 1}, true, "b"])");
  auto items = session::collect_string_items(array);
  // The items are views, so the parsed array is kept in a variable that outlives them. Strings
  // inside nested arrays and objects are not collected.
  EXPECT_EQ(items, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(session::collect_string_items(Json::parse(R"({"a": "b"})")).empty());
  EXPECT_TRUE(session::collect_string_items(Json::array()).empty());
}

TEST(RecordHelpers, RemoveChatProvenance) {
  // "C1" differs from "c1" only in case and must stay; the points that remain keep their order.
  std::vector<graph::ProvenancePoint> points = {{"c1", "m1"}, {"c2", "m2"}, {"c1", "m3"}, {"C1", "m4"}};
  graph::remove_chat_provenance(points, "c1");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].message_id, "m2");
  EXPECT_EQ(points[1].message_id, "m4");
  std::vector<graph::ProvenancePoint> none;
  graph::remove_chat_provenance(none, "c1");
  EXPECT_TRUE(none.empty());
}

TEST(RecordHelpers, GradeSlotsInRubricOrder) {
  using session::GradeSlot;
  const std::vector<std::string> criteria = {"A", "B", "C"};
  // Slots match criteria by index. The empty second slot leaves B out of the graded list and puts
  // it, in backquotes, in the missing one.
  std::vector<std::optional<GradeSlot>> slots = {GradeSlot{"good", "fine"}, std::nullopt, GradeSlot{"weak", "more"}};
  auto graded = session::graded_criteria(criteria, slots);
  ASSERT_EQ(graded.size(), 2u);
  EXPECT_EQ(graded[0].criterion, "A");
  EXPECT_EQ(graded[1].criterion, "C");
  EXPECT_EQ(graded[1].level, "weak");
  EXPECT_EQ(graded[1].feedback, "more");
  EXPECT_EQ(session::missing_criteria(criteria, slots), std::vector<std::string>{"`B`"});
  // Positions past the shorter list do not count.
  EXPECT_TRUE(session::missing_criteria({"A"}, {std::nullopt, std::nullopt}).size() == 1);
  EXPECT_TRUE(session::graded_criteria({}, slots).empty());
  EXPECT_EQ(session::backquoted_names({"x", "y z"}), (std::vector<std::string>{"`x`", "`y z`"}));
  EXPECT_TRUE(session::backquoted_names({}).empty());
}

TEST(RecordHelpers, CriterionGradesInListOrderWithThreeKeys) {
  // Empty feedback is still written as a key, and quotes inside a criterion are escaped.
  const std::vector<session::GradedCriterion> graded = {{"Thesis", "Strong", ""}, {"A \"quoted\" one", "weak", "more"}};
  EXPECT_EQ(session::criterion_grade_to_json(graded).dump(),
            R"([{"criterion":"Thesis","level":"Strong","feedback":""},)"
            R"({"criterion":"A \"quoted\" one","level":"weak","feedback":"more"}])");
  EXPECT_EQ(session::criterion_grade_to_json({}).dump(), "[]");
}

}  // namespace
}  // namespace corvanel::store
