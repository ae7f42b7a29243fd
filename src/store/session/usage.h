#pragma once
// The model usage a session record keeps: token counts per call, per background stage, per
// turn and per knowledge-extraction run. Each record keeps the keys it does not name in `extra`.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::store::session {

struct CallUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> cache_write_1h_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  Json extra = Json::object();
};

// Titling, subject inference, or one stage of an extraction run.
struct StageUsage {
  std::optional<std::string> model;
  std::vector<CallUsage> steps;
  Json extra = Json::object();
};

struct TurnUsage {
  std::string id;
  std::optional<std::string> message_id;
  std::optional<std::string> at;
  std::optional<std::string> model;
  std::vector<CallUsage> steps;
  Json extra = Json::object();
};

struct Stages {
  std::optional<StageUsage> extractor;
  std::optional<StageUsage> auditor;
  Json extra = Json::object();
};

struct RunUsage {
  std::string started_at;
  std::optional<std::string> at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<Json> stats;
  std::optional<Stages> stages;
  Json extra = Json::object();
};

}  // namespace corvanel::store::session
