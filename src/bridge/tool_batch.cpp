#include "bridge/tool_batch.h"

#include <algorithm>

namespace corvanel::bridge {

bool tool_json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const bool a_integer = a.is_number_integer();
    if (a_integer != b.is_number_integer()) return false;
    if (!a_integer) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !tool_json_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!tool_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

ToolBatch new_tool_batch(const std::vector<engine::ToolDefinition>& tools) {
  ToolBatch batch;
  for (const engine::ToolDefinition& tool : tools) batch.declared.insert(tool.name);
  return batch;
}

std::expected<void, ToolBatchError> admit_tool_call(ToolBatch& batch, const std::optional<std::string>& id,
                                                    const std::string& name, const Json& arguments) {
  if (!id || id->empty()) return std::unexpected(ToolBatchError{ToolBatchErrorKind::missing_tool_use_id, {}});
  if (!batch.admitted_ids.insert(*id).second) {
    return std::unexpected(ToolBatchError{ToolBatchErrorKind::reused_tool_use_id, {}});
  }
  if (!batch.declared.contains(name)) return std::unexpected(ToolBatchError{ToolBatchErrorKind::undeclared_tool, name});
  batch.admitted.push_back(AdmittedCall{*id, name, arguments});
  return {};
}

void cancel_tool_call(ToolBatch& batch, const std::string& id) {
  const auto same = [&](const auto& item) { return item.id == id; };
  if (std::any_of(batch.matched.begin(), batch.matched.end(), same)) return;
  std::erase_if(batch.admitted, same);
  batch.cancelled.insert(id);
  if (batch.sealed) std::erase_if(batch.intents, same);
}

std::expected<void, ToolBatchError> seal_tool_batch(ToolBatch& batch) {
  const ToolBatchError invalid{ToolBatchErrorKind::invalid_batch, {}};
  if (batch.intents.empty()) return std::unexpected(invalid);
  std::set<std::string, std::less<>> seen;
  for (const ToolIntent& intent : batch.intents) {
    if (!seen.insert(intent.id).second) return std::unexpected(invalid);
  }
  std::erase_if(batch.intents, [&](const ToolIntent& intent) { return batch.cancelled.contains(intent.id); });
  batch.sealed = true;
  return {};
}

std::expected<std::vector<AdmittedCall>, ToolBatchError> match_admitted_calls(ToolBatch& batch) {
  if (!batch.sealed || batch.admitted.empty()) return std::vector<AdmittedCall>{};
  for (const AdmittedCall& call : batch.admitted) {
    const auto intent = std::find_if(batch.intents.begin(), batch.intents.end(),
                                     [&](const ToolIntent& candidate) { return candidate.id == call.id; });
    if (intent == batch.intents.end() || intent->name != call.name || !tool_json_equal(intent->arguments, call.arguments)) {
      return std::unexpected(ToolBatchError{ToolBatchErrorKind::intent_mismatch, {}});
    }
  }
  std::vector<AdmittedCall> moved = std::move(batch.admitted);
  batch.admitted.clear();
  batch.matched.insert(batch.matched.end(), moved.begin(), moved.end());
  return moved;
}

bool tool_batch_complete(const ToolBatch& batch) {
  if (!batch.sealed || batch.intents.empty() || batch.matched.empty()) return false;
  return std::all_of(batch.intents.begin(), batch.intents.end(), [&](const ToolIntent& intent) {
    return std::any_of(batch.matched.begin(), batch.matched.end(),
                       [&](const AdmittedCall& call) { return call.id == intent.id; });
  });
}

std::expected<std::optional<engine::StopReason>, ToolBatchError> tool_batch_status(ToolBatch& batch) {
  if (auto matched = match_admitted_calls(batch); !matched) return std::unexpected(matched.error());
  if (tool_batch_complete(batch)) return engine::StopReason::tool_use;
  return std::optional<engine::StopReason>{};
}

std::vector<engine::EnginePart> finish_tool_step(std::vector<engine::EnginePart> content, const ToolBatch& batch,
                                                 engine::StopReason reason) {
  if (reason == engine::StopReason::tool_use) {
    for (const AdmittedCall& call : batch.matched) content.emplace_back(engine::ToolCallPart{call.id, call.name, call.arguments});
  }
  return content;
}

std::optional<ToolBatchError> check_refused_tool_call(const ToolBatch& batch, const std::string& id) {
  const auto same = [&](const auto& item) { return item.id == id; };
  if (std::any_of(batch.intents.begin(), batch.intents.end(), same) ||
      std::any_of(batch.matched.begin(), batch.matched.end(), same) || batch.cancelled.contains(id)) {
    return ToolBatchError{ToolBatchErrorKind::refused_before_admission, {}};
  }
  return std::nullopt;
}

void reset_tool_batch(ToolBatch& batch) {
  batch.intents.clear();
  batch.admitted.clear();
  batch.matched.clear();
  batch.cancelled.clear();
  batch.sealed = false;
}

}  // namespace corvanel::bridge
