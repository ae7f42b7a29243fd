/*
 * Turns teaching passages and review sittings into the plain text lines a model reads. For a
 * review, the sitting's attempts are first reduced to one outcome per node id, then paired by
 * position with the prompt items and rendered, so both lists must be in the same order.
 */
#include "agents/steer/prompt_rendering.h"

namespace corvanel::agents::steer {

namespace {

// Needs a non-null event; both callers pass one they have just tested.
std::string grade_of(const store::review::ReviewEvent* result) { return std::string(store::review::review_grade_name(result->grade)); }

}  // namespace

std::string render_teacher_passage(const TeachingPassage& passage) {
  std::string text = "TEACHER [";
  text += passage.message_id;
  text += "]\n";
  for (std::size_t i = 0; i < passage.paragraphs.size(); ++i) {
    if (i > 0) text += '\n';
    text += passage.paragraphs[i];
  }
  return text;
}

std::vector<ReviewItemOutcome> review_item_outcomes(const store::review::ExamSitting& review) {
  std::vector<ReviewItemOutcome> outcomes;
  outcomes.reserve(review.node_ids.size());
  for (const std::string& id : review.node_ids) {
    // Pushed even when it stays at count 0, so that an outcome's index keeps matching its node
    // id's index.
    ReviewItemOutcome outcome;
    // A retest without a first attempt counts as not graded.
    if (const store::review::ReviewEvent* first = store::review::find_node_attempt(review, id, 1)) {
      if (const store::review::ReviewEvent* retest = store::review::find_node_attempt(review, id, 2)) {
        outcome = {2, grade_of(retest)};
      } else {
        outcome = {1, grade_of(first)};
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::optional<std::string> render_review_outcome_line(std::string_view item_id, const ReviewItemOutcome& outcome) {
  if (outcome.count == 0) return std::nullopt;
  std::string line = "[";
  line += item_id;
  // The count is tested before the grade because a retest can itself be a miss: {2, "miss"} must
  // read "missed, retried: miss", not "retry owed".
  if (outcome.count >= 2) {
    line += "] missed, retried: ";
    line += outcome.grade;
  } else if (outcome.grade == "miss") {
    line += "] missed, retry owed";
  } else {
    line += "] ";
    line += outcome.grade;
  }
  return line;
}

std::vector<std::string> review_outcome_lines(const store::review::ExamSitting& review,
                                              std::span<const ReviewPromptItem> items) {
  const std::vector<ReviewItemOutcome> outcomes = review_item_outcomes(review);
  std::vector<std::string> lines;
  // Stops at the shorter list: three items with two outcomes give at most two lines. Ungraded
  // items are skipped, so a line's index is not its item's index.
  for (std::size_t i = 0; i < items.size() && i < outcomes.size(); ++i) {
    if (auto line = render_review_outcome_line(items[i].id, outcomes[i])) lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<ReviewPromptItem> review_items_from_ids(const std::vector<std::string>& item_ids) {
  std::vector<ReviewPromptItem> items;
  items.reserve(item_ids.size());
  // Filled by position, so a change in the record's field order must be followed here and in
  // `missing_review_item`.
  for (const std::string& id : item_ids) items.push_back(ReviewPromptItem{id, id, {}, std::nullopt, true, false, false});
  return items;
}

ReviewPromptItem missing_review_item(std::string_view id) {
  return ReviewPromptItem{std::string(id), {}, {}, std::nullopt, false, false, false};
}

}  // namespace corvanel::agents::steer
