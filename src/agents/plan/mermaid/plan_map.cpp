#include "agents/plan/mermaid/plan_map.h"

#include "agents/plan/prerequisites.h"
#include "base/unicode.h"

#include <algorithm>
#include <array>

namespace corvanel::agents::plan {
namespace {

std::string line_prefix(std::size_t line) { return "line " + std::to_string(line) + ": "; }

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The directive keywords, matched on the lower-cased line: the whole line, or the keyword and
// a space. `endocrine` or `style-transfer` are ordinary node ids.
bool is_directive(std::string_view line) {
  const std::string lowered = base::to_lower(line);
  static constexpr std::array<std::string_view, 7> kKeywords = {"subgraph", "end",       "style", "classdef",
                                                                 "class",    "linkstyle", "click"};
  return std::ranges::any_of(kKeywords, [&](std::string_view keyword) {
    return lowered == keyword || (lowered.starts_with(keyword) && lowered.size() > keyword.size() &&
                                  lowered[keyword.size()] == ' ');
  });
}

// The arrows, longest first where one contains another.
constexpr std::array<std::string_view, 3> kArrows = {"-.->", "==>", "-->"};

bool has_arrow(std::string_view line) {
  return std::ranges::any_of(kArrows, [&](std::string_view arrow) { return line.find(arrow) != std::string_view::npos; });
}

std::vector<std::string_view> split_at_arrows(std::string_view line) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    auto arrow = std::ranges::find_if(kArrows, [&](std::string_view a) { return line.substr(at).starts_with(a); });
    if (arrow == kArrows.end()) {
      ++at;
      continue;
    }
    segments.push_back(base::trim(line.substr(start, at - start)));
    at += arrow->size();
    start = at;
  }
  segments.push_back(base::trim(line.substr(start)));
  return segments;
}

// Lines split at line feeds; a carriage return before a line feed belongs to the break.
std::vector<std::string_view> split_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t feed = block.find('\n', start);
    std::string_view line = block.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

}  // namespace

bool is_plan_node_slug(std::string_view id) {
  if (id.empty()) return false;
  bool after_separator = true;  // a separator may not open the id
  for (char c : id) {
    if (is_slug_char(c)) {
      after_separator = false;
    } else if (c == '-' || c == '_') {
      if (after_separator) return false;
      after_separator = true;
    } else {
      return false;
    }
  }
  return !after_separator;
}

bool is_graph_header(std::string_view line) {
  auto words = base::split_white_space(line);
  if (words.size() != 2) return false;
  const std::string keyword = base::to_lower(words[0]);
  const std::string direction = base::to_lower(words[1]);
  if (keyword != "graph" && keyword != "flowchart") return false;
  return direction == "td" || direction == "tb" || direction == "lr" || direction == "rl" || direction == "bt";
}

std::optional<NodeSegment> parse_node_segment(std::string_view segment, std::size_t line,
                                              std::vector<std::string>& errors) {
  segment = base::trim(segment);
  if (segment.empty()) {
    errors.push_back(line_prefix(line) + "an edge is missing one of its endpoints; " + std::string(plan_dialect_help));
    return std::nullopt;
  }
  const std::size_t bracket = segment.find_first_of("[(");
  const std::string_view id = base::trim(segment.substr(0, bracket));
  if (!is_plan_node_slug(id)) {
    errors.push_back(line_prefix(line) + "`" + std::string(id) +
                     "` is not a valid node id \xE2\x80\x94 ids are permanent lowercase slugs: lowercase letters and "
                     "digits joined by hyphens or underscores (e.g. `chain-rule`, `le-chatelier`)");
    return std::nullopt;
  }
  NodeSegment node{std::string(id), std::nullopt};
  if (bracket == std::string_view::npos) return node;

  const std::string_view rest = base::trim(segment.substr(bracket));
  const bool closed = rest.size() >= 2 && ((rest.front() == '[' && rest.back() == ']') ||
                                           (rest.front() == '(' && rest.back() == ')'));
  if (!closed) {
    errors.push_back(line_prefix(line) + "could not read the title of `" + node.id + "`; " +
                     std::string(plan_dialect_help));
    return std::nullopt;
  }
  std::string_view inner = base::trim(rest.substr(1, rest.size() - 2));
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') inner = inner.substr(1, inner.size() - 2);
  if (!inner.empty()) node.title = std::string(inner);
  return node;
}

void merge_plan_node(std::vector<PlanNode>& nodes, std::string_view id, const std::optional<std::string>& title) {
  auto existing = std::ranges::find(nodes, id, &PlanNode::id);
  if (existing == nodes.end()) {
    nodes.push_back(PlanNode{std::string(id), title ? *title : std::string(id), std::nullopt});
    return;
  }
  if (title && existing->title == existing->id) existing->title = *title;
}

std::expected<PlanTree, std::vector<std::string>> parse_plan_mermaid(std::string_view block, std::uint64_t version) {
  PlanTree tree;
  tree.version = version;
  std::vector<std::string> errors;
  bool header_seen = false;
  std::size_t number = 0;

  for (std::string_view raw : split_lines(block)) {
    ++number;
    const std::string_view line = base::trim(raw);
    if (line.empty() || line.starts_with("%%")) continue;

    if (!header_seen) {
      header_seen = true;
      if (is_graph_header(line)) continue;
      errors.push_back(line_prefix(number) +
                       "the first line must be a `graph` or `flowchart` header with a direction (TD, TB, LR, RL or "
                       "BT), e.g. `graph TD`");
      // The same line is still read as a statement, so its own problems are reported too.
    }
    if (is_directive(line)) {
      errors.push_back(line_prefix(number) + "subgraphs, styles and classes are not part of the plan dialect; " +
                       std::string(plan_dialect_help));
      continue;
    }
    if (is_graph_header(line)) continue;

    if (!has_arrow(line)) {
      if (auto node = parse_node_segment(line, number, errors)) merge_plan_node(tree.nodes, node->id, node->title);
      continue;
    }
    std::vector<std::optional<std::string>> ids;  // nothing marks a segment that did not parse
    for (std::string_view segment : split_at_arrows(line)) {
      auto node = parse_node_segment(segment, number, errors);
      if (!node) {
        ids.emplace_back();
        continue;
      }
      merge_plan_node(tree.nodes, node->id, node->title);
      ids.emplace_back(std::move(node->id));
    }
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      if (!ids[i] || !ids[i + 1]) continue;
      const std::string& from = *ids[i];
      const std::string& to = *ids[i + 1];
      if (from == to) {
        errors.push_back(line_prefix(number) + "`" + from + " --> " + to +
                         "` is a self-loop \xE2\x80\x94 a node cannot be its own prerequisite");
        continue;
      }
      PlanEdge edge{from, to};
      if (std::ranges::find(tree.edges, edge) == tree.edges.end()) tree.edges.push_back(std::move(edge));
    }
  }

  if (tree.nodes.empty() && errors.empty()) errors.emplace_back("the plan is empty \xE2\x80\x94 declare at least one node");
  for (auto& problem : check_plan_prerequisites(tree)) errors.push_back(std::move(problem));
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return tree;
}

}  // namespace corvanel::agents::plan
