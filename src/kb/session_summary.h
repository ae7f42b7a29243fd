#pragma once
// The knowledge base's summary of one session, as its MCP tools list sessions:
// {"id", "title", "kind", "discipline"?, "createdAt"?, "updatedAt"?, "messageCount"}.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvanel::kb {

struct KbSessionSummary {
  std::string id;
  std::string title;
  std::string kind;  // "teach" when the session has none
  std::optional<std::string> discipline;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::uint64_t message_count = 0;
};

inline Json session_summary_to_json(const KbSessionSummary& summary) {
  Json out = Json::object();
  out["id"] = summary.id;
  out["title"] = summary.title;
  out["kind"] = summary.kind;
  if (summary.discipline) out["discipline"] = *summary.discipline;
  if (summary.created_at) out["createdAt"] = *summary.created_at;
  if (summary.updated_at) out["updatedAt"] = *summary.updated_at;
  out["messageCount"] = summary.message_count;
  return out;
}

}  // namespace corvanel::kb
