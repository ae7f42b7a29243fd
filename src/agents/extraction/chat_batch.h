#pragma once
// The chat extraction batch: folds the teaching prose of a chat that the knowledge map does not
// cover yet into the map, one stretch (part) after the other, while holding the chat's slot in
// the extraction registry. It leaves a usage record in the chat, a failure note in the registry
// when something went wrong, and a Finished event on the registry's channel; it publishes
// nothing else.
//
//   auto stats = co_await run_extraction_batch(registry, chat_id);   // after a settled turn
//   spawn(ex, manual_extraction_task(registry, chat_id), "manual extraction");  // on request
//
// A batch asked for while the chat's batch runs returns zero counts at once and is remembered:
// the running batch, once it has finished, runs once more so that prose written meanwhile is
// folded without waiting for a later turn.
#include "agents/extraction/inputs.h"
#include "agents/extraction/registry.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvanel::agents::extraction {

// The counts of the batch (all zero when nothing was left to fold or the chat's batch was
// already running), or why it did not run: a refusal or a store failure (recorded as the
// chat's failure note and announced as Finished "refused"), or a chat that does not exist
// (nothing recorded). Part failures and an abort still end with the counts.
boost::asio::awaitable<std::expected<ExtractionStats, ExtractionError>> run_extraction_batch(
    ExtractionRegistryPtr registry, std::string chat_id);

// The batch the coverage-extract route starts: the counts are dropped, an error is logged
// ("manual extraction failed") and dropped; the outcome reaches the interface through the
// registry's events, listing and failure notes.
boost::asio::awaitable<void> manual_extraction_task(ExtractionRegistryPtr registry, std::string chat_id);

}  // namespace corvanel::agents::extraction
