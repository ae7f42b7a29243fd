/*
 * Covers the plain-text pieces that go into the teacher's prompt: quoted teacher passages and the
 * progress lines of a review sitting. Results are first reduced to one outcome per item, in the
 * order of the sitting's ids, and each outcome then becomes a line or nothing. The item records
 * supply the ids those lines show, and one test passes the same functions to the prompt's review
 * section to check the joined text.
 */
#include "agents/steer/prompt_rendering.h"

#include <gtest/gtest.h>

namespace corvanel::agents::steer {
namespace {

TEST(TeacherPassage, LabelThenParagraphsUnchanged) {
  EXPECT_EQ(render_teacher_passage({"msg_1", {"First [x].", "Second\nline."}}),
            "TEACHER [msg_1]\nFirst [x].\nSecond\nline.");
  // Empty ids, brackets inside ids and missing paragraphs are rendered as they are. Nothing is
  // escaped, and the label line keeps its newline even with no paragraph after it.
  EXPECT_EQ(render_teacher_passage({"", {"p"}}), "TEACHER []\np");
  EXPECT_EQ(render_teacher_passage({"m]", {}}), "TEACHER [m]]\n");
}

// Only the id, attempt and grade matter to these tests, so the call id and time are fillers.
store::review::ReviewEvent result(std::string id, std::uint32_t attempt, std::string_view grade) {
  return {.node_id = std::move(id), .call_id = "c", .at = "", .attempt = attempt,
          .grade = store::review::parse_review_grade(grade).value()};
}

TEST(ReviewOutcomes, CountAndGradeFromTheFirstMatchingResults) {
  store::review::ExamSitting sitting;
  sitting.node_ids = {"a", "b", "c", "d", "e", "f", "g"};
  sitting.results = {
      result("a", 1, "partial"),
      result("b", 1, "miss"),
      result("c", 1, "miss"), result("c", 2, "good"),
      result("d", 2, "good"),                        // a retest alone: not graded
      result("e", 1, "good"), result("e", 2, "miss"),  // retried whatever the first grade was
      result("F", 1, "good"),                        // another letter case: not this item
      result("g", 1, "partial"), result("g", 1, "good"),  // the first of two for one attempt
  };
  // Attempt 1 gives the grade and attempt 2 counts as the retry. Item c has a miss and then a
  // good, which gives a count of 2 and "missed, retried: good".
  const auto outcomes = review_item_outcomes(sitting);
  ASSERT_EQ(outcomes.size(), 7u);
  std::vector<std::optional<std::string>> lines;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    lines.push_back(render_review_outcome_line(sitting.node_ids[i], outcomes[i]));
  // An empty optional means the item gets no line. That holds for d, which has no first attempt,
  // for f, whose only result is filed under "F", and so for both gaps in this list.
  const std::vector<std::optional<std::string>> expected = {
      "[a] partial",          "[b] missed, retry owed", "[c] missed, retried: good", std::nullopt,
      "[e] missed, retried: miss", std::nullopt,         "[g] partial",
  };
  EXPECT_EQ(lines, expected);
  // The stored retest of d is not counted either, so the count is 0 and not 1.
  EXPECT_EQ(outcomes[3].count, 0u);
  EXPECT_EQ(outcomes[2].count, 2u);
}

TEST(ReviewOutcomes, LinesPairOutcomesWithItemsByPosition) {
  store::review::ExamSitting sitting;
  sitting.node_ids = {"a", "b", "c"};
  sitting.results = {result("a", 1, "good"), result("b", 1, "miss"), result("c", 1, "partial")};
  // The resolver's records, whose ids the lines show: two records for three outcomes.
  const std::vector<ReviewPromptItem> items = {missing_review_item("x"), missing_review_item("y")};
  // Pairing stops at the shorter list: outcome a goes to x, b goes to y, and the partial grade of
  // c has no record and is dropped.
  EXPECT_EQ(review_outcome_lines(sitting, items), (std::vector<std::string>{"[x] good", "[y] missed, retry owed"}));

  // Without a resolver every stored id is its own record; nothing graded, no lines.
  sitting.results.clear();
  EXPECT_TRUE(review_outcome_lines(sitting, review_items_from_ids(sitting.node_ids)).empty());
}

// The review section of the prompt takes both renderers as they are.
TEST(ReviewOutcomes, TheReviewSectionListsTheRenderedLines) {
  store::session::SessionRecord session;
  store::review::ExamSitting sitting;
  sitting.node_ids = {"n1", "n2", "n3"};
  sitting.results = {result("n2", 1, "miss")};
  session.review = sitting;
  // The first function turns ids into item records and the second turns the sitting and those
  // records into progress lines.
  const prompts::ReviewRenderers renderers{review_items_from_ids, review_outcome_lines};
  const auto section = prompts::review_section_for_turn(session, {}, renderers);
  ASSERT_TRUE(section);
  // n1 and n3 have no results, so the progress sentence names n2 alone.
  EXPECT_NE(section->first.find("Progress so far: [n2] missed, retry owed."), std::string::npos) << section->first;
  EXPECT_NE(section->first.find("[n1] n1: "), std::string::npos) << section->first;  // the id stands as the name
}

TEST(ReviewOutcomes, ItemRecords) {
  const auto items = review_items_from_ids({"n1", "n2", "n3"});
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    // With nothing but an id to go on, the id doubles as the name, and the item still counts as
    // being in the map.
    EXPECT_EQ(item.name, item.id);
    EXPECT_EQ(item.statement, "");
    EXPECT_FALSE(item.chain);
    EXPECT_TRUE(item.in_map);
    EXPECT_FALSE(item.argue_it);
    EXPECT_FALSE(item.general_learning);
  }
  const auto missing = missing_review_item("gone");
  EXPECT_EQ(missing.id, "gone");
  // A missing item differs from an id-only one: its name stays empty and it is marked as not in
  // the map.
  EXPECT_EQ(missing.name, "");
  EXPECT_FALSE(missing.in_map);
  EXPECT_FALSE(missing.general_learning);
}

}  // namespace
}  // namespace corvanel::agents::steer
