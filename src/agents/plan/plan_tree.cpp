/*
 * Converts a lesson plan to its JSON form and back, and answers simple lookups on its nodes.
 * Reading works from the whole value down: members splits a record into field pointers, text and
 * the record readers check the types, and read_list gathers the records. A failure at any level
 * travels up as nullopt, so the caller gets a complete plan or none. Writing produces the object
 * form only. Neither direction looks at the graph itself, so duplicate ids, edges to unknown nodes
 * and cycles pass through here.
 */
#include "agents/plan/plan_tree.h"

namespace corvanel::agents::plan {
namespace {

// The members of `value` in declaration order, from the object form (by key) or the array
// form (by position, `optional_tail` trailing fields may be missing); nothing when the value
// has neither shape or a required member is missing.
std::optional<std::vector<const Json*>> members(const Json& value, std::initializer_list<const char*> keys,
                                                std::size_t optional_tail = 0) {
  // The pointers refer into `value`, which must outlive the result; a null pointer stands for an
  // absent optional member.
  std::vector<const Json*> found;
  if (value.is_object()) {
    std::size_t index = 0;
    for (const char* key : keys) {
      auto it = value.find(key);
      if (it == value.end()) {
        // Only the last optional_tail keys may be absent. With three keys and a tail of one, a
        // missing key at index 1 gives 2 < 3 and refuses the record, while at index 2 it gives 3 <
        // 3 and becomes a null pointer.
        if (index + optional_tail < keys.size()) return std::nullopt;
        found.push_back(nullptr);
      } else {
        found.push_back(&*it);
      }
      ++index;
    }
    return found;
  }
  if (value.is_array()) {
    // Extra array elements are refused, although extra keys in an object go unnoticed. With three
    // keys and a tail of one, sizes 2 and 3 are accepted.
    if (value.size() > keys.size() || value.size() + optional_tail < keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) found.push_back(i < value.size() ? &value[i] : nullptr);
    return found;
  }
  return std::nullopt;
}

std::optional<std::string> text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<PlanNode> read_node(const Json& value) {
  auto fields = members(value, {"id", "title", "summary"}, 1);
  if (!fields) return std::nullopt;
  auto id = text((*fields)[0]);
  auto title = text((*fields)[1]);
  if (!id || !title) return std::nullopt;
  PlanNode node{std::move(*id), std::move(*title), std::nullopt};
  // An absent summary and a JSON null both leave the node without one; another non-string value
  // refuses the node, and with it the whole plan.
  if (const Json* summary = (*fields)[2]; summary != nullptr && !summary->is_null()) {
    if (!summary->is_string()) return std::nullopt;
    node.summary = summary->get<std::string>();
  }
  return node;
}

std::optional<PlanEdge> read_edge(const Json& value) {
  auto fields = members(value, {"from", "to"});
  if (!fields) return std::nullopt;
  auto from = text((*fields)[0]);
  auto to = text((*fields)[1]);
  if (!from || !to) return std::nullopt;
  return PlanEdge{std::move(*from), std::move(*to)};
}

// One unreadable element discards the list. An empty array is a valid, empty list and so differs
// from nullopt.
template <typename Record, typename Reader>
std::optional<std::vector<Record>> read_list(const Json* value, Reader read) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<Record> records;
  records.reserve(value->size());
  for (const auto& element : *value) {
    auto record = read(element);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

Json plan_tree_to_value(const PlanTree& plan) {
  Json nodes = Json::array();
  for (const auto& node : plan.nodes) {
    Json entry = Json::object();
    entry["id"] = node.id;
    entry["title"] = node.title;
    if (node.summary) entry["summary"] = *node.summary;
    nodes.push_back(std::move(entry));
  }
  Json edges = Json::array();
  for (const auto& edge : plan.edges) {
    Json entry = Json::object();
    entry["from"] = edge.from;
    entry["to"] = edge.to;
    edges.push_back(std::move(entry));
  }
  Json value = Json::object();
  value["nodes"] = std::move(nodes);
  value["edges"] = std::move(edges);
  value["version"] = plan.version;
  return value;
}

std::optional<PlanTree> plan_tree_from_value(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto fields = members(*value, {"nodes", "edges", "version"});
  if (!fields) return std::nullopt;
  auto nodes = read_list<PlanNode>((*fields)[0], read_node);
  auto edges = read_list<PlanEdge>((*fields)[1], read_edge);
  const Json* version = (*fields)[2];
  // Whole numbers only: 1.0 stays a float, and a negative number is refused.
  const bool whole = version != nullptr && (version->is_number_unsigned() ||
                                            (version->is_number_integer() && version->get<std::int64_t>() >= 0));
  if (!nodes || !edges || !whole) return std::nullopt;
  // The conversion to unsigned keeps the value, because floats and negative numbers have been
  // ruled out above.
  return PlanTree{std::move(*nodes), std::move(*edges), version->get<std::uint64_t>()};
}

std::optional<PlanTree> plan_tree_from_value(const std::optional<Json>& value) {
  return plan_tree_from_value(value ? &*value : nullptr);
}

bool plan_has_node(const PlanTree& plan, std::string_view id) {
  for (const auto& node : plan.nodes) {
    if (node.id == id) return true;
  }
  return false;
}

// The views point into the plan's own id strings, so they hold only while the plan lives and its
// nodes stay unchanged.
std::vector<std::string_view> plan_node_ids(const PlanTree& plan) {
  std::vector<std::string_view> ids;
  ids.reserve(plan.nodes.size());
  for (const auto& node : plan.nodes) ids.emplace_back(node.id);
  return ids;
}

}  // namespace corvanel::agents::plan
