#pragma once
// "# Review session": the section a practice turn of a spaced-review session adds, listing
// the due items in order with what to ask of each, how to run the review, and the progress
// so far.
#include "store/review/sitting.h"
#include "store/session/record.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::agents::prompts {

// The reasoning chain a review item belongs to: its topic, or else the names of the
// propositions it links the item with.
struct ReviewChain {
  std::optional<std::string> topic{};
  std::vector<std::string> linked_names{};
};

// One review item as the section lists it.
struct ReviewPromptItem {
  std::string id{};
  std::string name{};
  std::string statement{};
  std::optional<ReviewChain> chain{};
  bool in_map = true;              // still in the learner's knowledge map
  bool argue_it = false;           // reviewed as a short written position
  bool general_learning = false;   // picked up while learning for its own sake
};

// The application's review item resolver: the records of a review's item ids, in order.
using ReviewItemResolver = std::function<std::vector<ReviewPromptItem>(const std::vector<std::string>& item_ids)>;

// What the section needs of the transcript renderings: the records made from the stored ids
// alone (for a turn without a resolver), and the outcome lines of the items graded so far,
// one per graded item, in item order. Both are required.
struct ReviewRenderers {
  std::function<std::vector<ReviewPromptItem>(const std::vector<std::string>& item_ids)> items_from_ids;
  std::function<std::vector<std::string>(const store::review::ExamSitting& review, std::span<const ReviewPromptItem> items)>
      outcome_lines;
};

// The line of item number n (from 1).
std::string review_item_line(std::size_t n, const ReviewPromptItem& item);

// True when the sitting has no exam, at least one item is still in the map, and every item
// still in the map comes from general learning.
bool review_is_all_general(const store::review::ExamSitting& review, std::span<const ReviewPromptItem> items);

std::string review_session_section(std::span<const ReviewPromptItem> items, std::span<const std::string> outcome_lines,
                                   bool all_general);

// None unless the session has a review sitting (one this build reads); else the section and
// the all-general flag.
std::optional<std::pair<std::string, bool>> review_section_for_turn(const store::session::SessionRecord& session,
                                                                    const ReviewItemResolver& resolver,
                                                                    const ReviewRenderers& renderers);

}  // namespace corvanel::agents::prompts
