#include "store/session/coverage_rows.h"

namespace corvanel::store::session {

std::vector<graph::CoverageRow> coverage_rows_for_chunks(std::string_view chat_id, std::string_view folded_at,
                                                         const std::vector<ExtractionChunk>& chunks) {
  std::vector<graph::CoverageRow> rows;
  for (const ExtractionChunk& chunk : chunks) {
    for (const CoverageUnit& unit : chunk.units) {
      rows.push_back({.chat_id = std::string(chat_id),
                      .fp = unit.fingerprint,
                      .tokens = unit.tokens,
                      .folded_at = std::string(folded_at),
                      .extra = {}});
    }
  }
  return rows;
}

}  // namespace corvanel::store::session
