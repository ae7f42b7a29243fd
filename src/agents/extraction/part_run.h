#pragma once
// One part of an extraction batch: one stretch of a chat's teaching prose, or one piece of an
// imported notes file, turned into changes of the knowledge graph. In order: the digest of
// what the graph holds from the source, an extraction permit, the extractor, the graph lock,
// the identity audit, the merge. The part moves its run entry through the phases, adds every
// model call to the batch's usage (publishing it on the entry after each stage), announces
// GraphChanged after a merge, and watches the batch's cancellation signal ("aborted").
//
//   ExtractionPart part{.source_text = ..., .registry = registry, .run = entry, ...};
//   auto merged = co_await registry->part_runner(std::move(part));
#include "agents/extraction/registry.h"
#include "agents/turn/chat_window.h"
#include "engine/engine.h"
#include "store/graph/lines.h"
#include "store/graph/merge.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvanel::agents::extraction {

// What the batch hands one part. The batch awaits the part, so `usage` outlives it.
struct ExtractionPart {
  // The part as the extractor reads it: a chat's passages under their "TEACHER [id]" headers,
  // or a notes file's text under its path.
  std::string source_text;
  // Appended to coverage.jsonl only when the part merges; empty for notes.
  std::vector<store::graph::CoverageRow> coverage_rows;
  ExtractionRegistryPtr registry;
  RunEntryPtr run;  // this part's entry: receives the phase and the live usage
  engine::EnginePtr extractor;
  engine::EnginePtr auditor;
  std::string chat_id;  // the source key
  // True while the source still exists (the chat's file); asked once, just before the merge.
  std::function<bool()> source_alive;
  StageAccumulators& usage;  // the batch's; only this part writes it while it runs
  base::CancelSignal cancel;  // the batch's
  // The message ids of a chat part's passages (the ids a submission may cite); none for notes.
  std::optional<std::set<std::string>> passage_ids;
  // The discipline key given to new propositions (the chat subject's); none for notes.
  std::optional<std::string> discipline;
  // The window the source chat's model calls are fitted in, shared by the batch's parts so that
  // what one refusal named holds for the parts after it (a notes import's own, kept for the import).
  turn::ChatWindowPtr window = nullptr;
};

// The merge's counts, or the part's one-line failure text ("aborted" when cancelled).
boost::asio::awaitable<std::expected<store::graph::Merged, std::string>> run_extraction_part(ExtractionPart part);

}  // namespace corvanel::agents::extraction
