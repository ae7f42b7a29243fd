#include "store/review/sitting.h"

#include "base/unicode.h"

namespace corvanel::store::review {

void read_trimmed_texts(base::JsonNode node, TrimmedTextList& out) {
  out.clear();
  if (node.kind() != base::JsonNode::Kind::array) return;
  for (base::JsonNode element : node.elements()) {
    if (element.kind() != base::JsonNode::Kind::string) continue;
    const std::string_view trimmed = base::trim(element.get_string());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
}

std::string_view review_grade_name(ReviewGrade grade) {
  for (const auto& [value, name] : json_enum_names(grade)) {
    if (value == grade) return name;
  }
  return "good";
}

std::optional<ReviewGrade> parse_review_grade(std::string_view name) {
  for (const auto& [value, known] : json_enum_names(ReviewGrade{})) {
    if (known == name) return value;
  }
  return std::nullopt;
}

Json exam_sitting_to_json(const ExamSitting& sitting) { return base::to_json_value(sitting); }

std::optional<ExamSitting> read_exam_sitting(const Json& value) {
  auto sitting = base::read_json<ExamSitting>(base::encode_json_compact(value));
  if (!sitting) return std::nullopt;
  return std::move(*sitting);
}

const ReviewEvent* find_node_attempt(const ExamSitting& sitting, std::string_view node_id, std::uint64_t attempt) {
  for (const ReviewEvent& result : sitting.results) {
    if (result.node_id == node_id && result.attempt == attempt) return &result;
  }
  return nullptr;
}

}  // namespace corvanel::store::review

namespace corvanel::base {

bool JsonCodec<store::review::ExamSitting>::read(JsonNode node, store::review::ExamSitting& out,
                                                  JsonReadContext& cx) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected("an object", node);
  if (!detail::read_members(node, out, cx)) return false;
  // A sitting of blank ids names no proposition.
  if (out.node_ids.empty()) return cx.fail("nodeIds names no proposition");
  return true;
}

}  // namespace corvanel::base
