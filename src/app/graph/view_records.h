#pragma once
// The knowledge-map view: everything GET /api/graph shows, read for one request (the map model
// kept between requests while its files are unchanged, store::graph::read_kept_graph_model;
// with a GraphViewKeep, each chat's share of the marks while its file is unchanged and the
// answer's text that rests on the model alone, written again for a new model only where its
// records differ; everything else fresh), and the records of its answer. Loading does the file work and the
// per-proposition derivations (marks, review state); encoding only writes, so its cost is the
// writer's alone.
//
//   auto view = load_graph_view(graph, chats, review, now_ms, &keep);  // Refusal: a file did not read
//   std::string body = graph_view_text(*view);                     // compact JSON, twelve keys
//
// Answer keys, in order: "nodes" (proposition nodes, then implication nodes), "propositions"
// (the detailed records), "edges", "logicalEdges", "impLinks" (chains), "chains" (dated
// chains), "relationCounts", "sessions" (chat id -> title of every chat that loaded),
// "fileSources" (source id -> file path), "nodeSessions" (proposition id -> its distinct
// chats), "clusters" (proposition id -> its birth chat) and "positions" (the saved radial
// layout, ids in byte order, or null). Optional texts of the records are written as null.
//
// Blocking file work: run on the blocking pool.
#include "app/refusal.h"
#include "base/json.h"
#include "store/graph/files.h"
#include "store/graph/map_points.h"
#include "store/graph/model.h"
#include "store/review/node_state.h"
#include "store/session/node_marks.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

// The map read for a change or the view: a map that does not read (store::graph::read_graph_model)
// refuses as "your input could not be saved: <reason>".
[[nodiscard]] std::expected<store::graph::GraphModel, Refusal> load_graph_model(const store::graph::GraphStore& graph);

// The answer's text that rests on the model alone, written once per model (view_records.cpp).
struct GraphViewPieces;

// What the view keeps between requests of one data folder, derived from the map model object
// the graph store keeps: per chat of the propositions' provenance, its session file's stamp
// (store/file_stamp.h) with the title and marks it gave, used only while the file's stamp is
// the same (nothing is kept of a file changed within the clock's tick of its read, nor of a
// read that failed) and, with another model, while the chat names nodes of the same names,
// aliases and provenance; and the answer's model-only text with the model it was written
// from, the next model's written from it where its records are the same.
// Answers are byte for byte those of a fresh read. Safe to share between threads.
class GraphViewKeep;
std::shared_ptr<GraphViewKeep> new_graph_view_keep();

struct GraphView {
  // Shared with the graph store, which keeps it while its files stay the same.
  std::shared_ptr<const store::graph::GraphModel> model;
  // Written from the model; none: written by graph_view_text.
  std::shared_ptr<const GraphViewPieces> pieces;
  // The titles of the chats named by the propositions' provenance that loaded, by chat id.
  std::unordered_map<std::string, std::string> session_titles;
  // One per proposition of the model, in its order: the learner's marks, and the review
  // fields (written as {"strength", "nextDue"}, or null without a review item).
  std::vector<store::session::NodeMarks> marks;
  std::vector<std::optional<store::review::NodeReviewFields>> review;
  store::graph::SourcesDoc sources;
  // Only a layout saved as the radial one counts.
  std::optional<std::map<std::string, store::graph::Position>> positions;
};

// Reads the map, each chat its provenance names (once; one that is missing, newer or
// unreadable is passed over), review.json under its lock, sources.json and positions.json
// (leniently: a damaged one is logged and counts as none). Judges review times at `now_ms`.
// `keep` (may be null: everything is read afresh) holds what may be kept between requests.
[[nodiscard]] std::expected<GraphView, Refusal> load_graph_view(const store::graph::GraphStore& graph,
                                                                const store::session::ChatStore& chats,
                                                                store::review::ReviewStore& review,
                                                                std::int64_t now_ms, GraphViewKeep* keep);

// The answer as compact JSON text, written straight from the view (no JSON value in between:
// the map's answer runs to tens of megabytes).
std::string graph_view_text(const GraphView& view);

}  // namespace corvanel::app
