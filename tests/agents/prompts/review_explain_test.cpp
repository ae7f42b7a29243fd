// The review session section and the explain-a-passage section.
#include "agents/prompts/explain_passage.h"
#include "agents/prompts/review_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::agents::prompts {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Compares whole lines, so punctuation and spacing count too. The forms exclude one another in a
// fixed order: leaving the map comes first, then argue-it, then the chain, and the lone idea is
// what remains.
TEST(ReviewItemLine, FormsByMapMembershipArgueItAndChain) {
  struct Case {
    // The number to print, taken as given and not as an index from zero: 10 yields "10.".
    std::size_t n;
    ReviewPromptItem item;
    std::string_view line;
  };
  // The first item is also marked argue_it and has a name and a statement, yet none of that shows:
  // being out of the map overrides the rest.
  const std::vector<Case> cases{
      {1, {.id = "p9", .name = "Ignored", .statement = "Ignored", .in_map = false, .argue_it = true},
       "1. [p9] — no longer in their map; skip it."},
      {2, {.id = "a", .name = "Liberty", .statement = "Law can free.", .argue_it = true},
       "2. [a] Liberty: Law can free. — argue it: ask for a short written position on it (`open_response`)."},
      {3, {.id = "b", .name = "Osmosis", .statement = "Water moves."},
       "3. [b] Osmosis: Water moves. — a lone idea: ask them to recall it in their own words."},
      {4, {.id = "c", .name = "N", .statement = "S", .chain = ReviewChain{.topic = "Transport"}},
       "4. [c] N: S — part of the chain on \"Transport\": ask why it holds or where it applies, set in that theme."},
      {5, {.id = "d", .name = "N", .statement = "S", .chain = ReviewChain{.linked_names = {"Diffusion", "Osmosis"}}},
       "5. [d] N: S — part of the chain that links it with Diffusion, Osmosis: ask why it holds or where it applies, "
       "set in that theme."},
      {6, {.id = "e", .name = "N", .statement = "S", .chain = ReviewChain{}},
       "6. [e] N: S — part of a reasoning chain: ask why it holds or where it applies, set in that theme."},
      // A topic wins over linked names; texts with brackets and line feeds go in unchanged.
      {7, {.id = "[x]", .name = "A\nB", .statement = "", .chain = ReviewChain{.topic = "T", .linked_names = {"L"}}},
       "7. [[x]] A\nB:  — part of the chain on \"T\": ask why it holds or where it applies, set in that theme."},
      // A record made from a stored id alone: the id stands for the name and the statement is empty.
      {10, {.id = "n1", .name = "n1"}, "10. [n1] n1:  — a lone idea: ask them to recall it in their own words."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review_item_line(c.n, c.item), c.line);
  }
}

// Checks the section from top to bottom: opening, numbered items, rules, the argue-it paragraph,
// then progress. The long fragments span the blank lines between the parts, so they fix the order
// and spacing as well as the words.
TEST(ReviewSessionSection, OpeningItemsRulesArgueItAndProgress) {
  const std::vector<ReviewPromptItem> items{{.id = "a", .name = "A", .statement = "sa"},
                                            {.id = "b", .name = "B", .statement = "sb", .argue_it = true}};
  // The lines are joined with "; " and closed with a full stop, which gives "[a] missed, retry
  // owed; [b] good." at the end.
  const std::vector<std::string> outcomes{"[a] missed, retry owed", "[b] good"};
  const auto text = review_session_section(items, outcomes, false);
  EXPECT_TRUE(text.starts_with("# Review session\n\n"));
  EXPECT_TRUE(has(text, "\n\nThe items, in order (the bracketed id is the problem's only `target`):\n\n1. [a] A: sa — "));
  EXPECT_TRUE(has(text, "1. [a] A: sa — a lone idea: ask them to recall it in their own words.\n2. [b] B: sb — "
                        "argue it: ask for a short written position on it (`open_response`).\n\nHow to run it:\n- "));
  EXPECT_TRUE(has(text, "\"N solid, M to revisit tomorrow.\""));
  EXPECT_TRUE(has(text, "\n\n\"Argue it\" items are not problems."));
  EXPECT_TRUE(text.ends_with("\n\nProgress so far: [a] missed, retry owed; [b] good."));

  // No argue-it paragraph when the only argue-it item has left the map; no progress line
  // before anything is graded.
  const std::vector<ReviewPromptItem> gone{{.id = "a", .name = "A", .statement = "sa"},
                                           {.id = "b", .in_map = false, .argue_it = true}};
  const auto plain = review_session_section(gone, {}, false);
  // The search is case-sensitive. The capital letter singles out the paragraph on such items,
  // since the item line itself writes "argue it" in lower case.
  EXPECT_FALSE(has(plain, "Argue it"));
  EXPECT_FALSE(has(plain, "Progress so far"));
  // With no outcomes the rules are the last part, so the section ends on their final sentence with
  // nothing trailing.
  EXPECT_TRUE(plain.ends_with("Pose nothing after it, and add no summary or encouragement around it."));
}

TEST(ReviewSessionSection, AllGeneralNeedsNoExamAndEveryItemInTheMapFromGeneralLearning) {
  // The node_ids stay a and b for every case, even where the items are only c or none at all. The
  // results therefore depend on the items and the exam id alone.
  store::review::ExamSitting sitting{.node_ids = {"a", "b"}, .exam_id = std::nullopt, .started_at = "t", .results = {}};
  const ReviewPromptItem general_item{.id = "a", .general_learning = true};
  const ReviewPromptItem course_item{.id = "b"};
  const ReviewPromptItem gone{.id = "c", .in_map = false};
  struct Case {
    std::vector<ReviewPromptItem> items;
    bool exam;
    bool all_general;
  };
  // An item that has left the map is skipped: beside a general item it changes nothing. At least
  // one item must remain, though, so a list holding only such an item, or an empty list, is not
  // general. A plain "all of them" test would wrongly accept both.
  const std::vector<Case> cases{
      {{general_item}, false, true},
      {{general_item, gone}, false, true},
      {{general_item, course_item}, false, false},
      {{gone}, false, false},
      {{}, false, false},
      {{general_item}, true, false},
  };
  for (const auto& c : cases) {
    // The sitting is shared by all cases, so the id is set or cleared each time and none inherits
    // it from the case before. The explicit optional gives both branches of the conditional a
    // common type.
    sitting.exam_id = c.exam ? std::optional<std::string>("exam1") : std::nullopt;
    EXPECT_EQ(review_is_all_general(sitting, c.items), c.all_general);
  }
  // The same item with the flag on and off: the section follows the flag it is given and does not
  // work it out from general_learning.
  const std::vector<ReviewPromptItem> one{general_item};
  EXPECT_NE(review_session_section(one, {}, true), review_session_section(one, {}, false));
  EXPECT_TRUE(has(review_session_section(one, {}, true), "for their own purposes"));
  EXPECT_FALSE(has(review_session_section(one, {}, false), "for their own purposes"));
}

// A session under review for items x and y with no results yet. Pass nullopt for an ordinary
// review, or an id to make it an exam sitting.
store::session::SessionRecord session_with_review(std::optional<std::string> exam_id) {
  store::session::SessionRecord session;
  session.id = "c1";
  session.review = store::review::ExamSitting{.node_ids = {"x", "y"}, .exam_id = std::move(exam_id), .started_at = "t",
                                      .results = {}};
  return session;
}

// Simple renderers whose output is easy to recognise. Items made from ids repeat the id as the
// name and have no statement, and the outcome reports on the first item only.
ReviewRenderers fake_renderers() {
  return {.items_from_ids =
              [](const std::vector<std::string>& ids) {
                std::vector<ReviewPromptItem> items;
                for (const auto& id : ids) items.push_back({.id = id, .name = id});
                return items;
              },
          .outcome_lines = [](const store::review::ExamSitting&, std::span<const ReviewPromptItem> items) {
            // front() needs a non-empty list, which holds here because session_with_review always
            // stores two ids.
            return std::vector<std::string>{"[" + items.front().id + "] good"};
          }};
}

// The result is empty without a review; otherwise it is a pair of the section text and whether the
// general opening was used.
TEST(ReviewSectionForTurn, UsesTheResolverWhenThereIsOneAndTheStoredIdsOtherwise) {
  store::session::SessionRecord no_review;
  no_review.id = "c0";
  EXPECT_FALSE(review_section_for_turn(no_review, {}, fake_renderers()));

  // With an empty resolver the items come from items_from_ids, so the id appears twice and the
  // missing statement leaves two spaces before the dash.
  const auto from_ids = review_section_for_turn(session_with_review(std::nullopt), {}, fake_renderers());
  ASSERT_TRUE(from_ids);
  // Items made from ids alone do not carry general_learning, so the review cannot count as general
  // even without an exam.
  EXPECT_FALSE(from_ids->second);
  EXPECT_TRUE(has(from_ids->first, "1. [x] x:  — a lone idea"));
  EXPECT_TRUE(has(from_ids->first, "2. [y] y:  — a lone idea"));
  EXPECT_TRUE(from_ids->first.ends_with("Progress so far: [x] good."));

  // Gives names and a statement that the fallback cannot produce, so "Name x: S" in the text
  // proves which source was used. All its items are marked as general learning.
  const ReviewItemResolver resolver = [](const std::vector<std::string>& ids) {
    std::vector<ReviewPromptItem> items;
    for (const auto& id : ids) items.push_back({.id = id, .name = "Name " + id, .statement = "S", .general_learning = true});
    return items;
  };
  const auto resolved = review_section_for_turn(session_with_review(std::nullopt), resolver, fake_renderers());
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->second);
  EXPECT_TRUE(has(resolved->first, "1. [x] Name x: S — "));

  // An exam sitting never takes the general opening.
  const auto exam = review_section_for_turn(session_with_review("exam1"), resolver, fake_renderers());
  // Resolver and items are the same as in the case before; only the exam id is new, so it alone
  // turns the flag off.
  ASSERT_TRUE(exam);
  EXPECT_FALSE(exam->second);
  EXPECT_FALSE(has(exam->first, "for their own purposes"));
}

// Covers both forms, selected by the first argument: false for teaching, where the plan stays as
// it is, and true for practice, where the open problem stays with the learner.
TEST(ExplainPassage, QuotesThePassageAndTheSurroundingTextWhenThereIsAny) {
  // Every line of the passage gets its own "> ", since a line without it could fall outside the
  // quotation. An empty surrounding text drops its introduction too, so no empty quotation is
  // left.
  const auto teach = explain_passage_section(false, "one\ntwo\nthree", "");
  EXPECT_TRUE(teach.starts_with(
      "# The learner asked you to explain a passage\n\nThe learner selected this passage from earlier in the "
      "conversation and asked you to explain it:\n\n> one\n> two\n> three\n\nTreat this as a Repair moment."));
  EXPECT_FALSE(has(teach, "It sits in this surrounding text"));
  EXPECT_TRUE(has(teach, "The plan is unchanged"));

  // A Windows line ending counts as one break: "before\r\nafter" becomes two quoted lines, and no
  // carriage return remains in the prompt.
  const auto practice = explain_passage_section(true, "p", "before\r\nafter");
  EXPECT_TRUE(has(practice, "> p\n\nIt sits in this surrounding text:\n\n> before\n> after\n\nTreat this as a short "
                            "repair detour."));
  EXPECT_TRUE(has(practice, "stays open and theirs to solve"));

  // The section is joined to the finished prompt with the same separator that stands between all
  // sections, so it reads as one more section at the end.
  const auto prompt = append_explain_passage("# Prompt", true, {.passage = "p", .surrounding = ""});
  EXPECT_TRUE(prompt.starts_with("# Prompt\n\n---\n\n# The learner asked you to explain a passage\n\n"));
}

}  // namespace
}  // namespace corvanel::agents::prompts
