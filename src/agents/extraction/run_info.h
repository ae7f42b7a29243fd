#pragma once
// One part of a running knowledge extraction as listings show it, and its phases.
#include "base/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::agents::extraction {

// queued: registered, or waiting for an extraction permit; extracting: holds a permit, the
// extractor runs; waiting: permit given back, waiting for the graph lock; auditing: holds the
// graph lock, the identity audit runs; merging: still under the lock, the graph is written.
enum class ExtractionPhase : std::uint8_t { queued = 0, extracting = 1, waiting = 2, auditing = 3, merging = 4 };

// "queued", "extracting", "waiting", "auditing", "merging".
std::string_view phase_name(ExtractionPhase phase);

struct ExtractionRun {
  std::string chat_id;     // the source key: a chat id, or an imported file's "src_…" id
  std::string title;       // the chat's title, or the imported file's name
  std::string started_at;  // the batch id, shared by every part of the batch
  Json usage;              // the batch's model usage so far; null until the first stage ends
  std::uint64_t index = 0;  // the part's number in its batch, from 1
  std::uint64_t count = 0;  // parts in the batch
  ExtractionPhase phase = ExtractionPhase::queued;
};

}  // namespace corvanel::agents::extraction
