#pragma once
// One entry of the extraction registry's snapshot: a knowledge-extraction run in flight.
#include "base/json.h"

#include <cstdint>
#include <string>

namespace corvanel::agents::extraction {

enum class ExtractionPhase { queued, extracting, waiting, auditing, merging };

struct ExtractionRunInfo {
  std::string chat_id;  // the session or notes source extracted from
  std::string title;
  std::string started_at;
  Json usage;
  std::uint64_t part = 0;
  std::uint64_t part_count = 0;
  ExtractionPhase phase = ExtractionPhase::queued;
};

}  // namespace corvanel::agents::extraction
