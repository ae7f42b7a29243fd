#pragma once
// The knowledge map joined with the learner's sessions, as the review overview, the start of a
// review sitting and the cram-sheet build see it, read fresh for each request; and the one
// review-store transaction they share, which seeds review items for propositions that
// review.json does not know yet. Blocking: run on the blocking pool.
//
//   auto knowledge = load_review_knowledge(services);           // Refusal: the map did not read
//   auto doc = update_review_and_notify(services, *knowledge, now_ms);  // publishes review-changed
#include "app/refusal.h"
#include "store/graph/model.h"
#include "store/review/document.h"
#include "store/review/node_state.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

namespace corvanel::app {

struct Services;

struct ReviewKnowledge {
  // Shared with the graph store when it keeps a current one (the map view's), else read for
  // this use alone. Never null.
  std::shared_ptr<const store::graph::GraphModel> graph = std::make_shared<const store::graph::GraphModel>();
  store::review::NodeMarksMap marks;                            // every node of the graph
  std::unordered_map<std::string, std::int64_t> last_activity;  // only nodes with known activity
};

// Reads the map and the sessions it names (each once; one that does not read adds nothing).
// A map file that does not read refuses with the core's read wording. The review panel and the
// start of a sitting use the propositions alone (store::graph::GraphModelUse::propositions: no
// chains held) unless the graph store keeps a current whole map, which they share; the cram
// sheets ask for the whole map and read it through the store's kept model.
std::expected<ReviewKnowledge, Refusal> load_review_knowledge(
    const Services& services, store::graph::GraphModelUse use = store::graph::GraphModelUse::propositions);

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
