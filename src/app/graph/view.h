#pragma once
// What the knowledge-map view asks of the core: the whole map as one answer, the layout it
// saves, and its drawing settings. Each reads or writes files: run on the blocking pool.
// A file that does not read or write refuses as "your input could not be saved: <reason>".
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <string>

namespace corvanel::app {

struct Services;

// The map view's answer as compact JSON text (app/graph/view_records.h), judged at the
// current time. Changes nothing.
[[nodiscard]] std::expected<std::string, Refusal> graph_view_answer(const Services& services);

// Saves where the view drew the map's nodes, from a body {id: {"x", "y"}, ...}: only ids of
// the map's propositions and implication nodes with two finite numbers are taken, clamped to
// +-1,000,000; then each unplaced node with placed neighbours on the drawn edges is put beside
// their mean (x + 20 + k, y + 20 - k, k counting the placements of this request). The previous
// layout is replaced whole (saved as the radial layout, stamped now); when nothing was taken
// nothing is written. Answers {"positions": {id: {"x", "y"}}} in byte order of the ids.
// Holds the graph-write lock from reading the map to the write, so that a node removed
// meanwhile never gets its position back.
[[nodiscard]] std::expected<Json, Refusal> save_graph_positions(const Services& services, const Json& body);

// {"settings": the stored drawing settings, normalised} or {"settings": null} when none are
// stored (or the file is damaged).
Json graph_render_settings(const Services& services);
// Normalises any JSON value into complete settings, stores them and answers
// {"settings": what was stored}.
[[nodiscard]] std::expected<Json, Refusal> save_graph_render_settings(const Services& services, const Json& body);

}  // namespace corvanel::app
