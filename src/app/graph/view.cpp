/*
 * Serves the knowledge map's view, its node positions and its render settings. Saving positions is
 * the involved part: under the graph's write lock it loads the model, keeps the requested places
 * of known nodes, fills in unplaced nodes beside their neighbours, writes the result and answers
 * with what it wrote. The filling has to come after the requested places are read, since they are
 * its starting points. The other calls hand over to the loader or the settings store and wrap the
 * outcome as an answer or a refusal.
 */
#include "app/graph/view.h"

#include "app/graph/view_records.h"
#include "app/services.h"
#include "base/ids.h"
#include "platform/clock.h"
#include "store/graph/render_settings.h"
#include "store/graph/store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::app {
namespace {

using store::graph::Position;
using Positions = std::map<std::string, Position>;

constexpr double kCoordinateLimit = 1'000'000;
constexpr double kPlacementOffset = 20;

// A finite JSON number, integers taken as their floating-point value.
std::optional<double> coordinate(const Json& place, std::string_view axis) {
  const Json* value = find_member(place, axis);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  // NaN would pass through std::clamp unchanged, so it has to be stopped here.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// The entries of the body that place a known node, clamped; anything else is passed over.
Positions requested_positions(const Json& body, const std::unordered_set<std::string_view>& known) {
  Positions positions;
  if (!body.is_object()) return positions;
  for (const auto& [id, place] : body.items()) {
    if (!known.contains(id) || !place.is_object()) continue;
    const auto x = coordinate(place, "x");
    const auto y = coordinate(place, "y");
    if (!x || !y) continue;
    // Far values are pulled to the limit, not refused: x = 2500000 is kept as 1000000.
    positions.insert_or_assign(id, Position{std::clamp(*x, -kCoordinateLimit, kCoordinateLimit),
                                            std::clamp(*y, -kCoordinateLimit, kCoordinateLimit)});
  }
  return positions;
}

// One pass over the known ids in the model's order: an unplaced id with placed neighbours goes
// beside their mean, each neighbour counted once per drawn edge; what this pass placed counts
// for the ids after it.
void place_neighbours(const store::graph::GraphModel& model, const std::vector<std::string_view>& known_in_order,
                      Positions& positions) {
  // The views point into the model, which must outlive this map. Each edge is entered from both
  // ends, so two edges between the same nodes make that neighbour weigh twice.
  std::unordered_map<std::string_view, std::vector<std::string_view>> neighbours;
  for (const store::graph::GraphEdge& edge : model.edges) {
    neighbours[model.id(edge.from)].push_back(model.id(edge.to));
    neighbours[model.id(edge.to)].push_back(model.id(edge.from));
  }
  double k = 0;
  for (std::string_view id : known_in_order) {
    const auto around = neighbours.find(id);
    if (around == neighbours.end()) continue;
    const std::string key(id);
    // Requested places are never overwritten, and an id placed earlier in this pass is not moved
    // if it comes up again.
    if (positions.contains(key)) continue;
    double sum_x = 0;
    double sum_y = 0;
    std::size_t placed = 0;
    for (std::string_view neighbour : around->second) {
      const auto at = positions.find(std::string(neighbour));
      if (at == positions.end()) continue;
      sum_x += at->second.x;
      sum_y += at->second.y;
      ++placed;
    }
    // Avoids a division by zero; the id gets no position from this visit.
    if (placed == 0) continue;
    k += 1;
    const double n = static_cast<double>(placed);
    // Because k grows with each placement, nodes with the same neighbours do not land on one spot.
    // Neighbours at (0, 0) and (100, 40) have the mean (50, 20): the first node placed gets (71,
    // 39), and a second with the same mean would get (72, 38).
    positions.emplace(key, Position{sum_x / n + kPlacementOffset + k, sum_y / n + kPlacementOffset - k});
  }
}

Json positions_answer(const Positions& positions) {
  Json map = Json::object();
  for (const auto& [id, position] : positions) {
    base::append_member(map.get_ref<Json::object_t&>(), id, store::graph::position_to_json_value(position));
  }
  Json answer = Json::object();
  answer["positions"] = std::move(map);
  return answer;
}

Json settings_answer(std::optional<store::graph::RenderSettings> settings) {
  Json answer = Json::object();
  answer["settings"] = settings ? store::graph::serialize_render_settings(*settings) : Json(nullptr);
  return answer;
}

}  // namespace

std::expected<std::string, Refusal> graph_view_answer(const Services& services) {
  auto view = load_graph_view(*services.graph, *services.chats, *services.review, platform::unix_millis_now_signed(),
                              services.graph_view.get());
  if (!view) return std::unexpected(std::move(view.error()));
  return graph_view_text(*view);
}

std::expected<Json, Refusal> save_graph_positions(const Services& services, const Json& body) {
  const store::graph::GraphStore& graph = *services.graph;
  // Held from loading the model to writing the file, so a writer that takes the same mutex cannot
  // change the nodes in between.
  std::lock_guard lock(graph.write_mutex());
  auto model = load_graph_model(graph);
  if (!model) return std::unexpected(std::move(model.error()));

  // Plain nodes come first, then the chain nodes' ids; this order decides which node is filled in
  // first and so what later ones can lean on.
  std::vector<std::string_view> known_in_order;
  known_in_order.reserve(model->nodes.size() + model->chain_nodes.size());
  for (const auto& node : model->nodes) known_in_order.push_back(node.id);
  for (const auto& entry : model->chain_nodes) known_in_order.push_back(model->id(entry.from));
  const std::unordered_set<std::string_view> known(known_in_order.begin(), known_in_order.end());

  Positions positions = requested_positions(body, known);
  // A body without a usable place returns before the write, which leaves the stored file as it is.
  if (positions.empty()) return positions_answer(positions);
  place_neighbours(*model, known_in_order, positions);

  store::graph::PositionsDoc doc;
  // The document is built from the requested and the filled-in places; positions saved earlier are
  // not read here.
  doc.positions = std::move(positions);
  doc.layout = std::string(store::graph::kRadialLayout);
  doc.updated_at = base::now_iso_timestamp();
  if (auto written = store::graph::write_positions_json(graph.file(store::graph::kPositionsFile), doc); !written) {
    return std::unexpected(input_not_saved(std::move(written.error())));
  }
  return positions_answer(doc.positions);
}

Json graph_render_settings(const Services& services) {
  return settings_answer(store::graph::read_render_settings(services.graph->file(store::graph::kRenderSettingsFile)));
}

std::expected<Json, Refusal> save_graph_render_settings(const Services& services, const Json& body) {
  auto written =
      store::graph::write_render_settings(services.graph->file(store::graph::kRenderSettingsFile), body);
  if (!written) return std::unexpected(input_not_saved(std::move(written.error())));
  // Answers with what the store returned, not with the body that was sent.
  return settings_answer(std::move(*written));
}

}  // namespace corvanel::app
