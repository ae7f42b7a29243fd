#include "store/review.h"

#include "base/ids.h"
#include "store/jsonio.h"

namespace corvanel::store {

Json read_review_file(const ReviewStore& store) {
  auto document = read_json_value_setting_aside(store.path);
  if (!document || !document->is_object()) return Json::object();
  return std::move(*document);
}

std::vector<const ReviewHistoryEntry*> history_since(std::span<const ReviewHistoryEntry> history,
                                                     std::int64_t since_ms) {
  std::vector<const ReviewHistoryEntry*> kept;
  for (const ReviewHistoryEntry& entry : history) {
    const auto at = base::parse_iso_timestamp_ms(entry.at);
    if (at && *at >= since_ms) kept.push_back(&entry);
  }
  return kept;
}

Json exam_sitting_to_json(const ExamSitting& sitting) {
  Json out = Json::object();
  out["nodeIds"] = sitting.node_ids;
  out["examId"] = sitting.exam_id ? Json(*sitting.exam_id) : Json(nullptr);
  out["startedAt"] = sitting.started_at;
  out["results"] = sitting.results;
  return out;
}

std::optional<ExamSitting> read_exam_sitting(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto node_ids = value.find("nodeIds");
  if (node_ids == value.end() || !node_ids->is_array()) return std::nullopt;
  ExamSitting sitting;
  for (const Json& id : *node_ids) {
    if (id.is_string()) sitting.node_ids.push_back(id.get<std::string>());
  }
  if (sitting.node_ids.empty()) return std::nullopt;
  const auto exam_id = value.find("examId");
  if (exam_id != value.end() && exam_id->is_string()) sitting.exam_id = exam_id->get<std::string>();
  const auto started_at = value.find("startedAt");
  if (started_at != value.end() && started_at->is_string()) sitting.started_at = started_at->get<std::string>();
  const auto results = value.find("results");
  if (results != value.end() && results->is_array()) {
    for (const Json& r : *results) sitting.results.push_back(r);
  }
  return sitting;
}

const Json* find_node_attempt(const ExamSitting& sitting, std::string_view node_id, std::uint64_t attempt) {
  for (const Json& result : sitting.results) {
    if (!result.is_object()) continue;
    const auto id = result.find("nodeId");
    if (id == result.end() || !id->is_string() || id->get_ref<const std::string&>() != node_id) continue;
    const auto number = result.find("attempt");
    if (number == result.end()) continue;
    if (number->is_number_unsigned() && number->get<std::uint64_t>() == attempt) return &result;
    if (number->is_number_integer() && !number->is_number_unsigned() && number->get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(number->get<std::int64_t>()) == attempt)
      return &result;
  }
  return nullptr;
}

}  // namespace corvanel::store
