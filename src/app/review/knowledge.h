#pragma once
// The knowledge map joined with the learner's sessions, as the review overview, the start of a
// review sitting and the cram-sheet build see it, as a fresh read would give it now (the map
// and each chat's share of the marks are kept between requests while their files are
// unchanged: store::graph::read_kept_graph_model, fold_node_sessions_kept); and the one
// review-store transaction they share, which seeds review items for propositions that
// review.json does not know yet. Blocking: run on the blocking pool.
//
//   auto knowledge = load_review_knowledge(services);           // Refusal: the map did not read
//   auto doc = update_review_and_notify(services, *knowledge, now_ms);  // publishes review-changed
#include "app/refusal.h"
#include "store/graph/model.h"
#include "store/review/document.h"
#include "store/review/node_state.h"
#include "store/review/scheduler.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::app {

struct Services;

struct ReviewKnowledge {
  // The model the graph store keeps (the map view's whole one, when current), else read for
  // this use. Never null.
  std::shared_ptr<const store::graph::GraphModel> graph = std::make_shared<const store::graph::GraphModel>();
  // One per node of the graph, in its order (by index: the routes look every node up).
  std::vector<store::session::NodeMarks> marks;
  std::vector<std::optional<std::int64_t>> last_activity;  // none: no known activity

  // A node's, by its index in graph->nodes; nothing marked past the end.
  store::session::NodeMarks marks_of(std::size_t node) const {
    return node < marks.size() ? marks[node] : store::session::NodeMarks{};
  }
  std::optional<std::int64_t> activity_of(std::size_t node) const {
    return node < last_activity.size() ? last_activity[node] : std::nullopt;
  }
};

// Reads the map and the sessions it names (each once; one that does not read adds nothing),
// the unchanged ones from what earlier requests kept. A map file that does not read refuses
// with the core's read wording. The review panel and the start of a sitting use the
// propositions alone (store::graph::GraphModelUse::propositions: no chains held) unless the
// graph store keeps a current whole map, which they share; the cram sheets ask for the whole.
std::expected<ReviewKnowledge, Refusal> load_review_knowledge(
    const Services& services, store::graph::GraphModelUse use = store::graph::GraphModelUse::propositions);

// One seed row per node, in order: confusing when a confusing highlight touches it, shaky as
// marked.
std::vector<store::review::ReviewSeedNode> review_seed_rows(const ReviewKnowledge& knowledge);

struct ReviewDocChange {
  store::review::ReviewDoc doc;
  bool changed = false;  // review.json was written
};

// Seeds an item for each proposition review.json lacks, in one transaction of the store.
std::expected<ReviewDocChange, Refusal> refresh_review_doc(store::review::ReviewStore& store,
                                                           const ReviewKnowledge& knowledge, std::int64_t now_ms);

// refresh_review_doc on the services' store; publishes review-changed when it wrote.
std::expected<store::review::ReviewDoc, Refusal> update_review_and_notify(const Services& services,
                                                                          const ReviewKnowledge& knowledge,
                                                                          std::int64_t now_ms);

}  // namespace corvanel::app
