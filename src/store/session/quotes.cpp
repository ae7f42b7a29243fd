#include "store/session/quotes.h"

#include "base/json_write.h"

namespace corvanel::store::session {

std::vector<std::string> quote_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back("> " + std::string(text));
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back("> " + std::string(line));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::size_t> quote_occurrences(std::u16string_view text, std::u16string_view quote, std::size_t first,
                                           std::size_t last) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = first; i <= last && i + quote.size() <= text.size(); ++i) {
    if (text.substr(i, quote.size()) == quote) offsets.push_back(i);
  }
  return offsets;
}

std::vector<std::string_view> collect_string_items(const Json& array) {
  std::vector<std::string_view> items;
  if (!array.is_array()) return items;
  for (const Json& element : array) {
    if (element.is_string()) items.push_back(element.get_ref<const std::string&>());
  }
  return items;
}

std::vector<ToolCallRef> unanswered_tool_calls(const std::vector<Block>& blocks,
                                               const std::unordered_set<std::string_view>& answered) {
  std::vector<ToolCallRef> calls;
  for (const ToolCallRef& call : tool_calls_of(blocks)) {
    if (!answered.contains(call.id)) calls.push_back(call);
  }
  return calls;
}

std::vector<ToolCallRef> tool_calls_of(const std::vector<Block>& blocks) {
  std::vector<ToolCallRef> calls;
  for (const Block& block : blocks) {
    if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
      calls.push_back({call->id, call->name, call->arguments.is_null() ? nullptr : &call->arguments});
    }
  }
  return calls;
}

std::vector<std::pair<std::string, std::string>> object_to_text_pairs(Json object) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!object.is_object()) return pairs;
  for (auto& [name, value] : object.items()) {
    pairs.emplace_back(name, value.is_string() ? value.get<std::string>() : base::encode_json_compact(value));
  }
  return pairs;
}

}  // namespace corvanel::store::session
