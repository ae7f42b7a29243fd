/*
 * Loads the knowledge map with the learner's marks and activity, then brings the review document
 * up to date with it. load_review_knowledge supplies the joined data, review_seed_rows turns it
 * into one row per node, and refresh_review_doc hands those rows to the scheduler inside a store
 * transaction. update_review_and_notify adds the event.
 */
#include "app/review/knowledge.h"

#include "app/events.h"
#include "app/services.h"
#include "app/sessions/lookups.h"
#include "store/graph/files.h"
#include "store/review/scheduler.h"

#include <algorithm>
#include <utility>

namespace corvanel::app {

std::expected<ReviewKnowledge, Refusal> load_review_knowledge(const Services& services,
                                                              store::graph::GraphModelUse use) {
  ReviewKnowledge knowledge;
  // Shares the whole map when that is what the graph store keeps (the map view's).
  auto kept = store::graph::read_kept_graph_model(*services.graph, use);
  if (!kept) return std::unexpected(store_failure(kKnowledgeMapUnread, std::move(kept.error())));
  knowledge.graph = std::move(*kept);
  // Runs after the graph is set, since the fold works on its nodes; marks and activity are then
  // looked up by node index.
  NodeSessionFold fold = fold_node_sessions_kept(*services.chats, knowledge.graph, services.review_fold.get());
  knowledge.marks = std::move(fold.marks);
  knowledge.last_activity = std::move(fold.last_activity);
  return knowledge;
}

std::vector<store::review::ReviewSeedNode> review_seed_rows(const ReviewKnowledge& knowledge) {
  const auto& nodes = knowledge.graph->nodes;
  std::vector<store::review::ReviewSeedNode> rows;
  rows.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const store::session::NodeMarks marks = knowledge.marks_of(i);
    rows.push_back(
        {.id = nodes[i].id, .created_at = nodes[i].created_at, .confusing = marks.confusing > 0, .shaky = marks.shaky});
  }
  return rows;
}

std::expected<ReviewDocChange, Refusal> refresh_review_doc(store::review::ReviewStore& store,
                                                           const ReviewKnowledge& knowledge, std::int64_t now_ms) {
  // A time before the epoch is raised to 0, so seeding does not get a negative time.
  now_ms = std::max<std::int64_t>(now_ms, 0);
  const auto seeds = review_seed_rows(knowledge);
  ReviewDocChange result;
  // The callback returns true whether or not seeding added anything, so `changed` comes from the
  // store's answer. The document is passed out through the last argument, which gives callers the
  // seeded state without a second read.
  auto changed = store::review::update_review_doc(
      store,
      [&](store::review::ReviewDoc& doc) {
        store::review::seed_review_items(doc, seeds, now_ms, *store.zone);
        return true;
      },
      &result.doc);
  if (!changed) return std::unexpected(input_not_saved(std::move(changed.error())));
  result.changed = *changed;
  return result;
}

std::expected<store::review::ReviewDoc, Refusal> update_review_and_notify(const Services& services,
                                                                          const ReviewKnowledge& knowledge,
                                                                          std::int64_t now_ms) {
  auto refreshed = refresh_review_doc(*services.review, knowledge, now_ms);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  // A refresh that wrote nothing stays silent, so merely opening the panel does not announce a
  // change.
  if (refreshed->changed) publish_event(services.events, app_event::ReviewChanged{});
  return std::move(refreshed->doc);
}

}  // namespace corvanel::app
