/*
 * Checks that a plan's edges join declared, unique nodes without a cycle, and words each problem
 * as a sentence. The checks over nodes and edges collect what they find, and the cycle search runs
 * afterwards whatever they found. Lookups use string views into the caller's nodes and edges, so
 * those must not change during a check; the results are strings of their own.
 */
#include "agents/plan/prerequisites.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvanel::agents::plan {
namespace {

using Adjacency = std::unordered_map<std::string_view, std::vector<std::string_view>>;

Adjacency adjacency_of(const std::vector<PlanEdge>& edges) {
  Adjacency successors;
  for (const auto& edge : edges) successors[edge.from].push_back(edge.to);
  return successors;
}

std::string in_grave_accents(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

}  // namespace

std::vector<std::string> find_prerequisite_cycle(const std::vector<PlanNode>& nodes, const std::vector<PlanEdge>& edges) {
  // An id without an entry has not been visited. Meeting an on_path id again closes a cycle, while
  // a done id has had everything reachable from it searched and can be skipped.
  enum class Colour { on_path, done };
  const Adjacency successors = adjacency_of(edges);
  std::unordered_map<std::string_view, Colour> colours;
  struct Frame {
    std::string_view id;
    std::size_t next = 0;  // the successor to take next
  };
  // Explicit stack: a plan has no size limit, so a long chain must not exhaust the call stack.
  // The frames' ids are the current path.
  std::vector<Frame> path;
  static const std::vector<std::string_view> kNone;

  for (const auto& start : nodes) {
    if (colours.contains(start.id)) continue;
    colours.emplace(start.id, Colour::on_path);
    path.push_back({start.id});
    while (!path.empty()) {
      Frame& frame = path.back();
      auto found = successors.find(frame.id);
      const auto& next = found == successors.end() ? kNone : found->second;
      if (frame.next == next.size()) {
        colours[frame.id] = Colour::done;
        path.pop_back();
        continue;
      }
      // The position is advanced before push_back below, which may reallocate path and leave
      // `frame` dangling.
      const std::string_view successor = next[frame.next++];
      auto colour = colours.find(successor);
      if (colour == colours.end()) {
        colours.emplace(successor, Colour::on_path);
        path.push_back({successor});
      } else if (colour->second == Colour::on_path) {
        // Steps that only lead to the cycle are left out: with the path a, b, c and an edge from c
        // to b, copying starts at b and gives b, c, b.
        std::vector<std::string> cycle;
        bool inside = false;
        for (const auto& step : path) {
          inside = inside || step.id == successor;
          if (inside) cycle.emplace_back(step.id);
        }
        cycle.emplace_back(successor);
        return cycle;
      }
    }
  }
  return {};
}

std::vector<std::string> check_plan_prerequisites(const std::vector<PlanNode>& nodes, const std::vector<PlanEdge>& edges) {
  std::vector<std::string> problems;
  std::unordered_set<std::string_view> declared;
  for (const auto& node : nodes) {
    // An id declared three times gives two problems, one for each repeat.
    if (!declared.insert(node.id).second) problems.push_back("duplicate node id " + in_grave_accents(node.id));
  }
  for (const auto& edge : edges) {
    // A self-loop on a declared node a can show up twice, here and as the cycle a --> a, unless
    // the search meets another cycle first.
    if (edge.from == edge.to) problems.push_back(in_grave_accents(edge.from) + " cannot be its own prerequisite (self-loop)");
    for (const std::string* end : {&edge.from, &edge.to}) {
      if (declared.contains(*end)) continue;
      problems.push_back("edge " + in_grave_accents(edge.from + " --> " + edge.to) + " references " + in_grave_accents(*end) +
                         ", which is not a declared node");
    }
  }
  if (auto cycle = find_prerequisite_cycle(nodes, edges); !cycle.empty()) {
    std::string text = "the map has a cycle (";
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      if (i > 0) text += " --> ";
      text += cycle[i];
    }
    text += ") \xE2\x80\x94 prerequisites must form a DAG";
    problems.push_back(std::move(text));
  }
  return problems;
}

std::vector<std::string> check_plan_prerequisites(const PlanTree& plan) {
  return check_plan_prerequisites(plan.nodes, plan.edges);
}

}  // namespace corvanel::agents::plan
