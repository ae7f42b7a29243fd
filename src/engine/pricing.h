#pragma once
// Prices and context windows of a job's model usage, looked up in the model catalogue.
// A usage value names its model as "<provider>:<model id>" (split at the first colon) and
// carries its token counts under "totals".
#include "base/json.h"
#include "engine/model_info.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::engine {

// The first row whose provider and id equal the given ones exactly (letter case matters).
std::optional<engine::ModelInfo> find_model_catalog_row(std::vector<engine::ModelInfo> rows, std::string_view provider,
                                                        std::string_view model_id);

// Cost in US dollars of the usage's totals (input, output, cache read and cache write tokens
// at the row's per-million prices), rounded to whole micro-dollars (halves away from zero),
// never below 0 and saturating at the largest 64-bit count of micro-dollars; none without a
// model, a catalogue row with pricing, or a "totals" member. A count that is not a
// non-negative integer counts 0, and so does every count of totals that are not an object.
std::optional<double> price_usage_totals(const std::vector<engine::ModelInfo>& catalog, const std::optional<Json>& usage);

// The context window of the usage's model; none when the catalogue has no such row or window.
std::optional<std::uint64_t> model_context_window(const std::vector<engine::ModelInfo>& catalog,
                                                const std::optional<Json>& usage);

}  // namespace corvanel::engine
