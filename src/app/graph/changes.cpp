#include "app/graph/changes.h"

#include "agents/extraction/chat_batch.h"
#include "agents/extraction/registry.h"
#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "base/unicode.h"
#include "engine/engine_source.h"
#include "store/graph/files.h"
#include "store/graph/model.h"
#include "store/graph/removal.h"
#include "store/graph/store.h"
#include "store/session/store.h"

#include <algorithm>
#include <array>
#include <variant>
#include <utility>

namespace corvanel::app {
namespace {

namespace asio = boost::asio;
using agents::extraction::ExtractionRegistry;

Refusal extraction_running_refusal() {
  return refuse(RefusalKind::conflict, "extraction_running", "an extraction run is in flight; retry after it drains");
}

bool any_run_registered(const ExtractionRegistry& registry) {
  return !agents::extraction::list_extraction_runs(registry).empty();
}

struct MapCounts {
  std::vector<std::string> node_ids;
  std::size_t chains = 0;
};

// The proposition ids and the kept chains of the map as the graph model builds it.
std::expected<MapCounts, store::StoreError> map_counts(const store::graph::GraphStore& graph) {
  auto nodes = store::graph::read_node_lines(graph);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto chains = store::graph::read_chain_lines(graph);
  if (!chains) return std::unexpected(std::move(chains.error()));
  const store::graph::GraphModel model =
      store::graph::build_graph_model(std::move(nodes->records), std::move(chains->records));
  MapCounts counts;
  counts.node_ids.reserve(model.nodes.size());
  for (const store::graph::GraphNode& node : model.nodes) counts.node_ids.push_back(node.id);
  counts.chains = model.chains.size();
  return counts;
}

std::uint64_t removed_count(std::size_t before, std::size_t after) { return before > after ? before - after : 0; }

std::expected<Json, Refusal> remove_node(const store::graph::GraphStore& graph, const std::string& node_id) {
  auto before = map_counts(graph);
  if (!before) return std::unexpected(input_not_saved(std::move(before.error())));
  if (std::find(before->node_ids.begin(), before->node_ids.end(), node_id) == before->node_ids.end()) {
    return std::unexpected(refuse(RefusalKind::not_found, "not_found", "no such node"));
  }
  if (auto removed = store::graph::remove_graph_nodes(graph, node_id); !removed) {
    return std::unexpected(input_not_saved(std::move(removed.error())));
  }
  auto after = map_counts(graph);
  if (!after) return std::unexpected(input_not_saved(std::move(after.error())));
  Json stats = Json::object();
  stats["nodesRemoved"] = removed_count(before->node_ids.size(), after->node_ids.size());
  stats["chainsRemoved"] = removed_count(before->chains, after->chains);
  Json answer = Json::object();
  answer["stats"] = std::move(stats);
  answer["graphRevision"] = store::graph::graph_revision(graph);
  return answer;
}

// A background role without a usable model: 503 with the refusal's code and its reply members.
Refusal engine_refusal(const agents::roles::RoleModelFailure& failure) {
  Refusal refusal = refuse(RefusalKind::unavailable, agents::roles::role_model_failure_code(failure),
                           agents::roles::role_model_failure_text(failure));
  if (const auto* engine_refusal = std::get_if<agents::refusal::Refusal>(&failure)) {
    const Json message = agents::refusal::refusal_message(*engine_refusal);
    for (const auto& [key, value] : message.items()) {
      if (key != "error" && key != "code") refusal.extra[key] = value;
    }
  }
  return refusal;
}

}  // namespace

asio::awaitable<std::expected<Json, Refusal>> delete_graph_node(std::shared_ptr<Services> services,
                                                                std::string node_id) {
  const ExtractionRegistry& registry = *services->extraction;
  // A quick answer while runs are registered, without waiting for a merge to let go of the lock.
  if (any_run_registered(registry)) co_return std::unexpected(extraction_running_refusal());
  const base::AsyncMutex graph_lock = registry.graph_lock;
  auto held = co_await graph_lock.lock();
  // Decisive check: from here to the last rewrite no merge can start, and a run that registers
  // meanwhile waits for this lock before it merges.
  if (any_run_registered(registry)) co_return std::unexpected(extraction_running_refusal());
  auto remove = [graph = services->graph, node_id = std::move(node_id)] { return remove_node(*graph, node_id); };
  auto removed = co_await base::run_blocking(std::move(remove));
  held.release();
  co_return removed;
}

std::expected<void, Refusal> start_coverage_extraction(const std::shared_ptr<Services>& services,
                                                       const asio::any_io_executor& executor, const Json& body) {
  std::string chat_id;
  if (body.is_object()) {
    const auto found = body.find("chatId");
    if (found != body.end() && found->is_string()) chat_id = base::trim(found->get_ref<const std::string&>());
  }
  if (chat_id.empty()) return std::unexpected(invalid_input("chatId is required"));
  if (!services->chats->session_exists(chat_id)) {
    return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
  }
  if (agents::extraction::extraction_running(*services->extraction, chat_id)) {
    return std::unexpected(refuse(RefusalKind::conflict, "extraction_running",
                                  "an extraction run is already in flight for this session"));
  }
  if (!services->engines) {
    return std::unexpected(refuse(RefusalKind::unavailable, "engine_unavailable", "no model engines are available"));
  }
  const store::settings::SettingsView settings = load_settings(*services);
  constexpr std::array kRoles = {agents::roles::ModelRole::extractor, agents::roles::ModelRole::auditor};
  for (const agents::roles::ModelRole role : kRoles) {
    auto engine = agents::roles::resolve_role_model(*services->engines, settings, role);
    if (!engine) return std::unexpected(engine_refusal(engine.error()));
  }
  base::spawn(executor, agents::extraction::manual_extraction_task(services->extraction, std::move(chat_id)),
              "manual extraction");
  return {};
}

}  // namespace corvanel::app
