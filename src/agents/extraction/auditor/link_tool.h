#pragma once
// The identity audit's deliverable: for each numbered findings proposition ("p1", "p2", ...)
// of the batch, whether it states the same claim as a node already in the knowledge map. The
// auditor delivers its verdicts through one `submit` call; every problem of a call is
// reported at once so that one retry can fix them all.
//
//   auto links = parse_audit_links(repaired_arguments, submitted_ids);
//   if (!links) answer(invalid_input_text("submit", links.error()));  // the model retries
//
// The audit itself builds the definition beside its registry (there is no tool object).
#include "base/json.h"
#include "engine/engine.h"
#include "store/graph/merge.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::extraction {

struct AuditLinks {
  std::map<std::string, std::string> links;  // findings id -> existing node id
  std::set<std::string> cross_discipline;    // findings ids whose link crosses subjects
  bool operator==(const AuditLinks&) const = default;
};

inline constexpr std::string_view kSubmitToolName = "submit";

engine::ToolDefinition submit_tool_definition();

// The verdicts of one (repaired) `submit` call, or every error text in element order. Only
// ids of `submitted_ids` may be linked; a later element for the same id replaces its target,
// and the cross-discipline flag, once set for an id, stays.
std::expected<AuditLinks, std::vector<std::string>> parse_audit_links(const Json& arguments,
                                                                      const std::set<std::string>& submitted_ids);

// The text that presents the batch to the auditor: the node count, the subject (the label of
// `discipline`, or "none"), then one line per findings proposition in batch order.
std::string audit_input_text(const std::vector<store::graph::ExtractedProposition>& findings, std::uint64_t node_count,
                             std::optional<std::string_view> discipline);

}  // namespace corvanel::agents::extraction
