#pragma once
// Coverage units: one per tutor reply that showed the learner text, fingerprinted by the
// reply's id and visible lines, so that knowledge extraction folds each passage once and finds
// a reply again when its visible text changes. Units are packed into extraction chunks.
#include "store/session/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvanel::store::session {

struct CoverageUnit {
  std::string message_id;
  std::vector<std::string> lines;
  std::string fingerprint;  // 64 lower-case hex digits
  std::uint64_t tokens = 0;
};

struct ExtractionChunk {
  std::vector<CoverageUnit> units;
  std::string fingerprint;
};

// What the learner saw of a reply: its text blocks and the messages of its send_to_user calls
// (unless their result was an error), split at line feeds; none for other messages, failed or
// aborted replies and replies without visible text.
std::optional<std::vector<std::string>> visible_lines(const SessionRecord& record, const StoredMessage& message);
std::string unit_fingerprint(std::string_view message_id, const std::vector<std::string>& lines);
std::optional<CoverageUnit> coverage_unit(const SessionRecord& record, const StoredMessage& message);
std::vector<CoverageUnit> all_coverage_units(const SessionRecord& record);
// The units whose fingerprint is not in `covered` (the fingerprints of this chat's rows).
std::vector<CoverageUnit> units_outside(const SessionRecord& record, const std::unordered_set<std::string_view>& covered);
// The units no coverage row of this chat covers. Row: any record with `chat_id` and `fp`.
template <class Row>
std::vector<CoverageUnit> messages_outside_coverage(const SessionRecord& record, const std::vector<Row>& rows) {
  std::unordered_set<std::string_view> covered;
  for (const Row& row : rows) {
    if (row.chat_id == record.id) covered.insert(row.fp);
  }
  return units_outside(record, covered);
}
// Greedy, order-keeping packing; a unit larger than the budget is a chunk of its own.
std::vector<ExtractionChunk> chunk_units(std::vector<CoverageUnit> units, std::uint64_t token_budget);

}  // namespace corvanel::store::session
