#pragma once
// The coverage rows an extraction run appends for the chunks it folded into the map.
#include "store/graph/lines.h"
#include "store/session/coverage.h"

#include <string_view>
#include <vector>

namespace corvanel::store::session {

// One row per unit of each chunk, in order, with the unit's own fingerprint and token size:
// coverage is looked up per unit, so a row per chunk would leave every unit uncovered and the
// next run would fold the same prose again. Every row carries the run's one fold time.
std::vector<graph::CoverageRow> coverage_rows_for_chunks(std::string_view chat_id, std::string_view folded_at,
                                                         const std::vector<ExtractionChunk>& chunks);

}  // namespace corvanel::store::session
