#include "providers/tool_wire.h"

#include "base/json_write.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace corvanel::providers {

Json encode_tools_anthropic(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_tools_anthropic(w, tools); });
}

Json encode_tools_chat_completions(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_tools_chat_completions(w, tools); });
}

Json encode_tools_responses(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_tools_responses(w, tools); });
}

Json responses_tool_namespace(const std::vector<engine::ToolDefinition>& tools) {
  return base::json_value_from([&](auto& w) { write_responses_tool_namespace(w, tools); });
}

namespace {

bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool fits(std::string_view id, CallIdRule rule) {
  if (id.empty() || (rule.max_bytes != 0 && id.size() > rule.max_bytes)) return false;
  return !rule.word_characters_only || std::ranges::all_of(id, word_character);
}

// FNV-1a over the id and the attempt, as 12 hex digits.
std::string digest(std::string_view id, unsigned attempt) {
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (char c : id) mix(static_cast<unsigned char>(c));
  for (unsigned rest = attempt; rest != 0; rest >>= 8) mix(static_cast<unsigned char>(rest & 0xFF));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kHex[(hash >> (4 * i)) & 0xF];
  return out;
}

// The id's opening kept in the wire's characters, with room for "_" and the digest.
std::string fitted_opening(std::string_view id, CallIdRule rule) {
  std::string opening;
  for (char c : id) {
    if (rule.word_characters_only && !word_character(c)) c = '_';
    opening += c;
  }
  if (rule.max_bytes != 0 && opening.size() + 13 > rule.max_bytes) {
    std::size_t cut = rule.max_bytes > 13 ? rule.max_bytes - 13 : 0;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(opening[cut]) & 0xC0) == 0x80) --cut;
    opening.resize(cut);
  }
  return opening.empty() ? std::string("call") : opening;
}

}  // namespace

WireCallIds::WireCallIds(const std::vector<engine::EngineMessage>& messages, CallIdRule rule) {
  auto each_id = [&messages](auto&& visit) {
    for (const auto& message : messages) {
      for (const auto& part : message.parts) {
        if (const auto* call = std::get_if<engine::ToolCallPart>(&part)) visit(call->id);
        else if (const auto* result = std::get_if<engine::ToolResultPart>(&part)) visit(result->tool_call_id);
      }
    }
  };
  bool all_fit = true;
  each_id([&](const std::string& id) { all_fit = all_fit && fits(id, rule); });
  if (all_fit) return;  // the common case: nothing is copied
  std::unordered_set<std::string_view> taken;
  each_id([&](const std::string& id) {
    if (fits(id, rule)) taken.insert(id);
  });
  each_id([&](const std::string& id) {
    if (fits(id, rule) || changed_.contains(id)) return;
    const std::string opening = fitted_opening(id, rule);
    std::string sent;
    for (unsigned attempt = 0;; ++attempt) {
      sent = opening + "_" + digest(id, attempt);
      if (!taken.contains(sent)) break;
    }
    const auto added = changed_.emplace(id, std::move(sent)).first;
    taken.insert(added->second);
  });
}

std::string strip_tool_namespace(std::string_view name, const Json* namespace_member) {
  if (namespace_member != nullptr && namespace_member->is_string() &&
      namespace_member->get_ref<const std::string&>() != kToolNamespace) {
    return std::string(name);
  }
  if (!name.starts_with(kToolNamespace)) return std::string(name);
  std::string_view rest = name.substr(kToolNamespace.size());
  if (rest.size() > 1 && rest.starts_with(".")) return std::string(rest.substr(1));
  if (rest.size() > 2 && rest.starts_with("__")) return std::string(rest.substr(2));
  return std::string(name);
}

}  // namespace corvanel::providers
