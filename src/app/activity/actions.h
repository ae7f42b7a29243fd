#pragma once
// Stopping running work from the activity list: a chat's turn (its cancellation signal), a
// background job (marked aborted in its record first, so that its runner's late result cannot
// overwrite the abort; then its task is cancelled and its chat told; the job store's notifier
// publishes jobs-changed) or the knowledge extraction runs of a source.
#include "app/refusal.h"
#include "base/json.h"

#include <expected>

namespace corvanel::app {

struct Services;

// The body {"kind": "turn" | "job" | "extraction", "id"}: the trimmed id must be a safe file
// id (checked before the kind is looked at). Refusals: invalid_input "id is required" or
// "unknown abort kind <kind>"; conflict not_running; not_found "no such job"; a job record
// that could not be written. Reads and writes a job's file: run it on the blocking pool.
[[nodiscard]] std::expected<void, Refusal> abort_activity(const Services& services, const Json& body);

}  // namespace corvanel::app
