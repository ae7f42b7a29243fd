#include "api/session_lookups.h"

#include "store/graph/files.h"

#include <vector>

#include "base/unicode.h"
#include "net/http.h"

namespace corvanel::api {

std::optional<std::string> lookup_session_title(const store::session::ChatStore& chats, std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move((*loaded)->title);
}

std::optional<std::string> lookup_session_discipline(const store::session::ChatStore& chats,
                                                     std::string_view chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  auto* subject = store::session::known_value((*loaded)->subject);
  if (subject == nullptr) return std::nullopt;
  return std::move(subject->discipline);
}

std::optional<std::string> match_node_reference(std::span<const NodeIdentity> nodes, std::string_view reference) {
  reference = base::trim(reference);
  for (const auto& node : nodes) {
    if (node.id == reference) return std::string(node.id);
  }
  for (const auto& node : nodes) {
    if (net::iequals_ascii(node.name, reference)) return std::string(node.id);
  }
  return std::nullopt;
}

std::optional<std::string> lookup_node_name(const store::graph::GraphStore& graph, std::string_view reference) {
  auto nodes = store::graph::read_node_lines(graph);
  if (!nodes) return std::nullopt;
  std::vector<NodeIdentity> identities;
  identities.reserve(nodes->records.size());
  for (const auto& node : nodes->records) identities.push_back({node.id, node.name});
  return match_node_reference(identities, reference);
}

}  // namespace corvanel::api
