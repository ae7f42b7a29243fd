#pragma once
// A cram sheet as stored in cram/{id}.json and as the API shows it. The stored file is pretty
// JSON with the sheet's eleven keys in the order of its field walk; reading is strict: a key
// given twice, a value of the wrong type (null where a list or text is expected, a `usage` of
// null, `minutes` outside 0 to 255) makes the file corrupt, unknown keys are skipped and not
// kept, and every other missing key reads as empty, zero or none (only `id` is required).
//
//   cram_sheet_summary_json(sheet)  the list route's row: no sheetMarkdown, drill or drillResults
//   cram_sheet_to_json(sheet)       one sheet: the summary, then sheetMarkdown and drill
#include "base/json_record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

struct CramSection {
  static constexpr std::string_view json_name = "struct CramSection";  // named in a refusal
  std::string heading;
  std::vector<std::string> node_ids;

  template <class V>
  void fields(V& v) {
    v("heading", heading, base::Presence::always, base::Reading::defaulted);
    v("nodeIds", node_ids, base::Presence::always, base::Reading::defaulted);
  }
};

struct DrillItem {
  static constexpr std::string_view json_name = "struct DrillItem";  // named in a refusal
  std::string id;  // names the item within its sheet: the keys of drillResults
  std::string node_id;
  std::string prompt;
  std::string answer;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::defaulted);
    v("nodeId", node_id, Presence::always, Reading::defaulted);
    v("prompt", prompt, Presence::always, Reading::defaulted);
    v("answer", answer, Presence::always, Reading::defaulted);
  }
};

struct CramUsage {
  static constexpr std::string_view json_name = "struct CramUsage";  // named in a refusal
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;            // written as null when absent or not finite
  std::optional<std::string> subscription;   // "Claude CLI" or "ChatGPT"; absent when a key paid

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("inputTokens", input_tokens, Presence::always, Reading::defaulted);
    v("outputTokens", output_tokens, Presence::always, Reading::defaulted);
    v("costUsd", cost_usd, Presence::null_when_absent, Reading::defaulted);
    v("subscription", subscription);
  }
};

struct CramSheet {
  static constexpr std::string_view json_name = "struct CramSheet";  // named in a refusal
  std::string id;  // a "cram" identifier; the file name is made from it
  std::optional<std::string> exam_id;  // none: built for the whole map
  std::string title;
  std::uint8_t minutes = 0;
  std::string created_at;  // the store orders sheets by it, as text
  std::string sheet_markdown;
  std::vector<CramSection> sections;
  std::vector<DrillItem> drill;
  CramUsage usage;
  std::vector<std::string> source_node_ids;  // the selection's picks, in pick order
  std::map<std::string, bool> drill_results;  // drill item id -> got it; written in byte order

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("examId", exam_id, Presence::null_when_absent, Reading::defaulted);
    v("title", title, Presence::always, Reading::defaulted);
    v("minutes", minutes, Presence::always, Reading::defaulted);
    v("createdAt", created_at, Presence::always, Reading::defaulted);
    v("sheetMarkdown", sheet_markdown, Presence::always, Reading::defaulted);
    v("sections", sections, Presence::always, Reading::defaulted);
    v("drill", drill, Presence::always, Reading::defaulted);
    v("usage", usage, Presence::always, Reading::defaulted);
    v("sourceNodeIds", source_node_ids, Presence::always, Reading::defaulted);
    v("drillResults", drill_results, Presence::always, Reading::defaulted);
  }
};

// {id, examId (null when none), title, minutes, createdAt, sections [{heading, nodeIds}],
// usage {inputTokens, outputTokens, costUsd (null when absent or not finite), subscription
// (only when present)}, sourceNodeIds}.
Json cram_sheet_summary_json(const CramSheet& sheet);
// The summary's keys, then sheetMarkdown and drill [{id, nodeId, prompt, answer}]. The
// learner's drill answers (drillResults) are never part of it.
Json cram_sheet_to_json(const CramSheet& sheet);

// The drill items of a new sheet in the model's order, each named "d" and its position from 1
// ("d1", "d2", ...); node id, prompt and answer are kept as they are.
std::vector<DrillItem> number_drill_items(std::vector<DrillItem> items);

}  // namespace corvanel::store
