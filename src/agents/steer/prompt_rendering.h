#pragma once
// Pieces of a session shown to a model in a fixed text form: a teaching passage the extractor
// reads (headed by the id of its message, which the extractor cites), and the review
// addendum's outcome line per item. Texts are inserted unchanged: nothing is escaped or cut.
//
//   render_teacher_passage({"msg_1", {"First.", "Second."}})  // "TEACHER [msg_1]\nFirst.\nSecond."
//   render_review_outcome_line("n1", {1, "miss"})             // "[n1] missed, retry owed"
#include "agents/prompts/review_section.h"
#include "store/review/sitting.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::steer {

struct TeachingPassage {
  std::string message_id;
  std::vector<std::string> paragraphs;  // chosen and cleaned by the extraction pipeline
};

// "TEACHER [{id}]", a line feed, the paragraphs joined by line feeds. Several passages in one
// prompt are joined with an empty line between them.
std::string render_teacher_passage(const TeachingPassage& passage);

// An item's graded attempts so far in its review: 0 (not graded), 1 (graded: `grade` is the
// answer's grade) or 2 (retried: `grade` is the retest's). `grade` means nothing at 0.
struct ReviewItemOutcome {
  std::uint8_t count = 0;
  std::string grade;
};

// One outcome per item id of the sitting, in its order.
std::vector<ReviewItemOutcome> review_item_outcomes(const store::review::ExamSitting& review);
// "[{id}] missed, retry owed" for a first "miss", "[{id}] {grade}" for another first grade,
// "[{id}] missed, retried: {grade}" for a retest; nothing for an item not graded yet.
std::optional<std::string> render_review_outcome_line(std::string_view item_id, const ReviewItemOutcome& outcome);

// The review item record is the one the review section lists.
using prompts::ReviewChain;
using prompts::ReviewPromptItem;

// The addendum's outcome lines: the i-th outcome of the sitting goes with the i-th item, whose
// id the line shows; items not graded yet (or without an outcome) have no line, and outcomes
// beyond the items are not used.
std::vector<std::string> review_outcome_lines(const store::review::ExamSitting& review,
                                              std::span<const ReviewPromptItem> items);

// For a turn without a review item resolver: each id stands as its own name, with an empty
// statement, still in the map.
std::vector<ReviewPromptItem> review_items_from_ids(const std::vector<std::string>& item_ids);
// An id the learner's map no longer holds: empty name and statement, not in the map.
ReviewPromptItem missing_review_item(std::string_view id);

}  // namespace corvanel::agents::steer
