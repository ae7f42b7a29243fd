#pragma once
// The agents' look-ups into the knowledge map, all through the shared `GraphMap`, all
// read-only and stateless between calls.
//
// The identity audit's three tools, offered before its `submit`:
//   find               glob search over names, statements and aliases
//   list_sessions      every birth session with its kind, count and id
//   list_propositions  one session's propositions with their full statements
// The teaching agent's two (same names, other descriptions and answers):
//   list_sessions      every birth session with its dates, most recent first
//   list_propositions  the names of one session's propositions
// A call answers text without details; only a failed read of the graph is an error.
#include "agents/tools/graphmap/graph_map.h"
#include "tools/registry.h"

namespace corvanel::agents::graphmap {

// Shared by the five tools: name, description and schema fixed, the call's work in `answer`
// (it reads the graph on the calling thread).
class MapTool : public corvanel::tools::ImmediateTool {
 public:
  explicit MapTool(GraphMapPtr map) : map_(std::move(map)) {}

 protected:
  GraphMapPtr map_;
};

class FindTool final : public MapTool {
 public:
  using MapTool::MapTool;
  std::string name() const override;
  std::string description() const override;
  Json input_schema() const override;
  corvanel::tools::ToolReply answer(const Json& arguments) const override;
};

class AuditListSessionsTool final : public MapTool {
 public:
  using MapTool::MapTool;
  std::string name() const override;
  std::string description() const override;
  Json input_schema() const override;
  corvanel::tools::ToolReply answer(const Json& arguments) const override;
};

class AuditListPropositionsTool final : public MapTool {
 public:
  using MapTool::MapTool;
  std::string name() const override;
  std::string description() const override;
  Json input_schema() const override;
  corvanel::tools::ToolReply answer(const Json& arguments) const override;
};

class ListSessionsTool final : public MapTool {
 public:
  using MapTool::MapTool;
  std::string name() const override;
  std::string description() const override;
  Json input_schema() const override;
  corvanel::tools::ToolReply answer(const Json& arguments) const override;
};

class ListPropositionsTool final : public MapTool {
 public:
  using MapTool::MapTool;
  std::string name() const override;
  std::string description() const override;
  Json input_schema() const override;
  corvanel::tools::ToolReply answer(const Json& arguments) const override;
};

// The audit's three tools in the order it offers them.
std::vector<corvanel::tools::ToolHandle> audit_map_tools(GraphMapPtr map);

// "{id} — {name}: {statement}[ [born in {chat}]] [subject: {label or none}]"
std::string map_proposition_line(const MapProposition& proposition);

}  // namespace corvanel::agents::graphmap
