#pragma once
// The plan-map dialect: the small subset of the Mermaid flowchart language the teaching agent
// writes its lesson plan in. A header line (`graph TD`, any of the five directions), node
// lines (`id`, `id[Title]`, `id(Title)`, `id("Title")`) and edge lines (`from --> to`, chains
// allowed, `==>` and `-.->` alike). Everything else (subgraphs, styles, classes, click
// handlers, edge labels, other node shapes) is refused, never ignored, so the stored plan is
// exactly what the agent meant.
//
//   auto parsed = parse_plan_mermaid("graph TD\na[Alpha] --> b", next_version);
//   if (!parsed) report(parsed.error());   // every problem of the block, in line order
//
// Problems are sentences for the model: each names its line (counted from 1 over every
// physical line) and what is accepted there.
#include "agents/plan/plan_tree.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::plan {

inline constexpr std::string_view plan_dialect_help =
    "accepted forms are a node line (`id`, `id[Title]`, `id(Title)` or `id(\"Title\")`) or an edge line "
    "(`from --> to`, chains allowed; `==>` and `-.->` also work)";

// The tree (nodes and edges in first-appearance order, no summaries) or every problem found:
// the lines' problems in line order, then those of the prerequisite check (a cycle).
std::expected<PlanTree, std::vector<std::string>> parse_plan_mermaid(std::string_view block, std::uint64_t version);

// Exactly two words: `graph` or `flowchart`, then TD, TB, LR, RL or BT, in any letter case.
bool is_graph_header(std::string_view line);

struct NodeSegment {
  std::string id;
  std::optional<std::string> title;
};
// One node reference; nothing after pushing its one problem onto `errors`.
std::optional<NodeSegment> parse_node_segment(std::string_view segment, std::size_t line, std::vector<std::string>& errors);

// Adds the node, or gives an existing node the title when it still has only its id as title:
// the first explicit title wins.
void merge_plan_node(std::vector<PlanNode>& nodes, std::string_view id, const std::optional<std::string>& title);

// Lowercase ASCII letters and digits in groups joined by single `-` or `_`.
bool is_plan_node_slug(std::string_view id);

}  // namespace corvanel::agents::plan
