/*
 * Turns a mermaid block from the model into the session's stored plan. A call reads the block,
 * works out the next version from the plan in the turn state, parses, and stores the result only
 * if parsing succeeded. The reply lists the node ids, and the question tools later check `nodeId`
 * against that same stored plan.
 */
#include "agents/tools/plan_init_tool.h"

#include "agents/plan/mermaid/plan_map.h"
#include "agents/tools/input_schema.h"

#include <limits>

namespace corvanel::agents::tools {

using corvanel::tools::ToolReply;

std::string PlanInitTool::name() const { return "plan_init"; }

std::string PlanInitTool::description() const {
  return "Author the session's plan map as one mermaid graph block. Call it once right after the probe concludes "
         "to present the map, and call it again whenever the map is wrong: the new block replaces the old tree "
         "wholesale. Mechanics: a `graph TD` header (any direction), one node per line as `slug[Short Title]`, and "
         "edges `from --> to` meaning that `from` must be understood before `to` (chains allowed). Slugs are "
         "permanent lowercase ids (lowercase letters and digits joined by hyphens or underscores): choose them once "
         "and keep them across rewrites. There is no node-count ceiling: make the map as elaborate as the subject "
         "genuinely needs (elaborate is fine, wrong is not). Every teach-phase check names its node through "
         "`nodeId`, and the lesson's position (current, visited, upcoming) derives from those tags, so never mark "
         "progress yourself.";
}

// The single property is required. The minimum length is guidance for the model; answer() does not
// lean on it and copes with a missing value itself.
Json PlanInitTool::input_schema() const {
  return tool_input_schema({{"mermaid",
                             Json{{"type", "string"},
                                  {"minLength", 1},
                                  {"description", "The whole map as a mermaid graph block."}},
                             true}});
}

ToolReply PlanInitTool::answer(const Json& arguments) const {
  // A view into `arguments`, not a copy, so it holds only while the call's arguments live. A
  // missing or non-string `mermaid` leaves it empty and goes to the parser like other text.
  std::string_view block;
  if (arguments.is_object()) {
    auto found = arguments.find("mermaid");
    if (found != arguments.end() && found->is_string()) block = found->get_ref<const std::string&>();
  }
  // A refused map consumes no version: the version is only read here and stored with the plan.
  // A stored version already at the top of the range (a hand-edited file) stays there rather
  // than wrapping to 0, so versions never go backwards.
  const std::uint64_t version = context_->with_state([](const plan::TurnToolState& state) -> std::uint64_t {
    // The first plan of a session gets version 1; a stored version 4 makes this one 5.
    if (!state.plan) return 1;
    return state.plan->version == std::numeric_limits<std::uint64_t>::max() ? state.plan->version
                                                                           : state.plan->version + 1;
  });

  auto parsed = plan::parse_plan_mermaid(block, version);
  // Returning here leaves the old plan in force, because nothing has been stored yet.
  if (!parsed) return corvanel::tools::error_reply(invalid_input_text(name(), parsed.error()));

  std::string text = "ok: plan saved with nodes [";
  bool first = true;
  // The ids come from the parsed plan, not the raw block, so the model is told what was really
  // understood.
  for (std::string_view id : plan::plan_node_ids(*parsed)) {
    if (!first) text += ", ";
    first = false;
    text += id;
  }
  text += "]. These ids are now the only valid `nodeId` values for every subsequent check \xE2\x80\x94 reference them exactly.";
  Json details = Json::object();
  details["ok"] = true;
  // The tree has to be built before the next line, which moves the plan away.
  details["tree"] = plan::plan_tree_to_value(*parsed);
  context_->store_plan(std::move(*parsed));
  return corvanel::tools::text_reply(std::move(text), std::move(details));
}

}  // namespace corvanel::agents::tools
