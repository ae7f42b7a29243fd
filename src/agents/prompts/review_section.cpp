/*
 * Renders the review section of a practice prompt from the review sitting stored in a session.
 * Control starts in review_section_for_turn, which turns the stored item ids into records, gets
 * the outcome lines for them, decides whether the review is all general and hands the results to
 * review_session_section. That function numbers the items and fills their lines into the section's
 * template. The flag goes back to the caller beside the text, so both rest on the same records.
 */
#include "agents/prompts/review_section.h"

#include "agents/prompts/fill_template.h"
#include "agents/prompts/text_data.h"

#include <algorithm>

namespace corvanel::agents::prompts {

namespace {

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The topic wins when a chain has both a topic and linked names; a chain with neither gets the
// unnamed wording.
std::string chain_text(const ReviewChain& chain) {
  if (chain.topic) return fill_template(text::review_chain_topic, {{"topic", *chain.topic}});
  if (!chain.linked_names.empty())
    return fill_template(text::review_chain_links, {{"names", join(chain.linked_names, ", ")}});
  return std::string(text::review_chain_unnamed);
}

}  // namespace

std::string review_item_line(std::size_t n, const ReviewPromptItem& item) {
  const auto number = std::to_string(n);
  // Tested first: an item gone from the map gets just its number and id, even when argue_it or a
  // chain is set.
  if (!item.in_map) return fill_template(text::review_item_missing, {{"n", number}, {"id", item.id}});
  if (item.argue_it)
    return fill_template(text::review_item_argue,
                         {{"n", number}, {"id", item.id}, {"name", item.name}, {"statement", item.statement}});
  const auto demand = item.chain ? fill_template(text::review_demand_chain, {{"chain", chain_text(*item.chain)}})
                                 : std::string(text::review_demand_lone);
  return fill_template(text::review_item, {{"n", number},
                                           {"id", item.id},
                                           {"name", item.name},
                                           {"statement", item.statement},
                                           {"demand", demand}});
}

bool review_is_all_general(const store::review::ExamSitting& review, std::span<const ReviewPromptItem> items) {
  if (review.exam_id) return false;
  bool any_in_map = false;
  for (const auto& item : items) {
    if (!item.in_map) continue;
    any_in_map = true;
    if (!item.general_learning) return false;
  }
  // False for an empty list and for one whose items have all left the map: nothing then shows
  // general learning.
  return any_in_map;
}

std::string review_session_section(std::span<const ReviewPromptItem> items, std::span<const std::string> outcome_lines,
                                   bool all_general) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) lines.push_back(review_item_line(i + 1, items[i]));
  auto section =
      fill_template(text::review_session, {{"opening", all_general ? text::review_opening_general : text::review_opening},
                                           {"items", join(lines, "\n")},
                                           {"rules", text::review_rules}});
  // The in_map test mirrors review_item_line, where a missing item never gets the argue wording,
  // so these instructions appear only beside at least one such line.
  const bool any_argue_it =
      std::ranges::any_of(items, [](const ReviewPromptItem& item) { return item.in_map && item.argue_it; });
  if (any_argue_it) {
    section += "\n\n";
    section += text::review_argue_it;
  }
  if (!outcome_lines.empty()) {
    section += "\n\n";
    section += fill_template(text::review_progress, {{"lines", join(outcome_lines, "; ")}});
  }
  return section;
}

std::optional<std::pair<std::string, bool>> review_section_for_turn(const store::session::SessionRecord& session,
                                                                    const ReviewItemResolver& resolver,
                                                                    const ReviewRenderers& renderers) {
  const auto* review = store::session::known_value(session.review);
  if (!review) return std::nullopt;
  // An empty resolver tests as false and selects items_from_ids. That function and outcome_lines
  // must be set, as calling an empty std::function throws.
  const auto items = resolver ? resolver(review->node_ids) : renderers.items_from_ids(review->node_ids);
  const auto outcome_lines = renderers.outcome_lines(*review, items);
  const bool all_general = review_is_all_general(*review, items);
  return std::pair{review_session_section(items, outcome_lines, all_general), all_general};
}

}  // namespace corvanel::agents::prompts
