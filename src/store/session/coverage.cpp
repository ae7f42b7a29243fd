#include "store/session/coverage.h"

#include "base/crypto.h"
#include "base/unicode.h"

namespace corvanel::store::session {
namespace {

void append_lines(std::vector<std::string>& lines, std::string_view text) {
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool failed_result(const SessionRecord& record, std::string_view call_id) {
  for (const StoredMessage& message : record.messages) {
    const auto* result = std::get_if<ToolResultMessage>(&message);
    if (result != nullptr && result->tool_call_id == call_id && result->is_error) return true;
  }
  return false;
}

ExtractionChunk close_chunk(std::vector<CoverageUnit>& group) {
  std::string joined;
  for (const CoverageUnit& unit : group) {
    if (!joined.empty()) joined += '\n';
    joined += unit.fingerprint;
  }
  ExtractionChunk chunk{std::move(group), base::sha256_hex(joined)};
  group.clear();
  return chunk;
}

}  // namespace

std::optional<std::vector<std::string>> visible_lines(const SessionRecord& record, const StoredMessage& message) {
  const auto* reply = std::get_if<AssistantMessage>(&message);
  if (reply == nullptr || reply->error_message || reply->stop_reason == "error" || reply->stop_reason == "aborted")
    return std::nullopt;
  std::vector<std::string> lines;
  for (const Block& block : reply->content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) {
      append_lines(lines, text->text);
    } else if (const auto* call = std::get_if<ToolCallBlock>(&block); call && call->name == "send_to_user") {
      if (failed_result(record, call->id) || !call->arguments.is_object()) continue;
      for (const char* key : {"message", "text", "content"}) {
        auto it = call->arguments.find(key);
        if (it != call->arguments.end() && it->is_string()) {
          append_lines(lines, it->get_ref<const std::string&>());
          break;
        }
      }
    }
  }
  for (const std::string& line : lines) {
    if (!base::trim(line).empty()) return lines;
  }
  return std::nullopt;
}

std::string unit_fingerprint(std::string_view message_id, const std::vector<std::string>& lines) {
  std::string text(message_id);
  for (const std::string& line : lines) {
    text += '\n';
    text += line;
  }
  return base::sha256_hex(text);
}

std::optional<CoverageUnit> coverage_unit(const SessionRecord& record, const StoredMessage& message) {
  auto lines = visible_lines(record, message);
  if (!lines) return std::nullopt;
  const auto& reply = std::get<AssistantMessage>(message);
  std::uint64_t bytes = 0;
  for (const std::string& line : *lines) bytes += line.size();
  CoverageUnit unit{reply.id, std::move(*lines), {}, (bytes + 3) / 4};
  unit.fingerprint = unit_fingerprint(unit.message_id, unit.lines);
  return unit;
}

std::vector<CoverageUnit> all_coverage_units(const SessionRecord& record) {
  std::vector<CoverageUnit> units;
  for (const StoredMessage& message : record.messages) {
    if (auto unit = coverage_unit(record, message)) units.push_back(std::move(*unit));
  }
  return units;
}

std::vector<CoverageUnit> units_outside(const SessionRecord& record, const std::unordered_set<std::string_view>& covered) {
  std::vector<CoverageUnit> units = all_coverage_units(record);
  std::erase_if(units, [&](const CoverageUnit& unit) { return covered.contains(unit.fingerprint); });
  return units;
}

std::vector<ExtractionChunk> chunk_units(std::vector<CoverageUnit> units, std::uint64_t token_budget) {
  std::vector<ExtractionChunk> chunks;
  std::vector<CoverageUnit> group;
  std::uint64_t sum = 0;
  for (CoverageUnit& unit : units) {
    if (!group.empty() && sum + unit.tokens > token_budget) {
      chunks.push_back(close_chunk(group));
      sum = 0;
    }
    sum += unit.tokens;
    group.push_back(std::move(unit));
    if (sum >= token_budget) {
      chunks.push_back(close_chunk(group));
      sum = 0;
    }
  }
  if (!group.empty()) chunks.push_back(close_chunk(group));
  return chunks;
}

}  // namespace corvanel::store::session
