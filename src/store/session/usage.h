#pragma once
// The model usage a session record keeps: token counts per call, per background stage, per
// turn and per knowledge-extraction run. Each record keeps the keys it does not name in `extra`.
#include "base/json.h"
#include "base/json_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::session {

// A count of 0 is present and written; only an absent or null count is left out.
struct CallUsage {
  static constexpr std::string_view json_name = "struct CallUsage";  // named in a refusal
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> cache_write_1h_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("inputTokens", input_tokens);
    v("outputTokens", output_tokens);
    v("cacheReadTokens", cache_read_tokens);
    v("cacheWriteTokens", cache_write_tokens);
    v("cacheWrite1hTokens", cache_write_1h_tokens);
    v("reasoningTokens", reasoning_tokens);
    v.extra(extra);
  }
};

// Titling, subject inference, or one stage of an extraction run.
struct StageUsage {
  static constexpr std::string_view json_name = "struct StageUsage";  // named in a refusal
  std::optional<std::string> model;
  std::vector<CallUsage> steps;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("model", model);
    v("steps", steps, base::Presence::always, base::Reading::defaulted);
    v.extra(extra);
  }
};

struct TurnUsage {
  static constexpr std::string_view json_name = "struct TurnUsage";  // named in a refusal
  std::string id;
  std::optional<std::string> message_id;
  std::optional<std::string> at;
  std::optional<std::string> model;
  std::vector<CallUsage> steps;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("messageId", message_id);
    v("at", at);
    v("model", model);
    v("steps", steps, base::Presence::always, base::Reading::defaulted);
    v.extra(extra);
  }
};

struct Stages {
  static constexpr std::string_view json_name = "struct Stages";  // named in a refusal
  std::optional<StageUsage> extractor;
  std::optional<StageUsage> auditor;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("extractor", extractor);
    v("auditor", auditor);
    v.extra(extra);
  }
};

struct RunUsage {
  static constexpr std::string_view json_name = "struct RunUsage";  // named in a refusal
  std::string started_at;
  std::optional<std::string> at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<Json> stats;
  std::optional<Stages> stages;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("startedAt", started_at);
    v("at", at);
    v("durationMs", duration_ms);
    v("stats", stats);
    v("stages", stages);
    v.extra(extra);
  }
};

}  // namespace corvanel::store::session
