#include "store/session/grade_slots.h"

#include <algorithm>

namespace corvanel::store::session {
namespace {

std::string backquoted(const std::string& name) { return "`" + name + "`"; }

}  // namespace

Json criterion_grade_to_json(std::span<const GradedCriterion> graded) {
  Json out = Json::array();
  for (const GradedCriterion& g : graded) {
    Json entry = Json::object();
    entry["criterion"] = g.criterion;
    entry["level"] = g.level;
    entry["feedback"] = g.feedback;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<GradedCriterion> graded_criteria(const std::vector<std::string>& criteria,
                                             std::vector<std::optional<GradeSlot>> slots) {
  std::vector<GradedCriterion> graded;
  for (std::size_t i = 0; i < std::min(criteria.size(), slots.size()); ++i) {
    if (!slots[i]) continue;
    graded.push_back({criteria[i], std::move(slots[i]->level), std::move(slots[i]->feedback)});
  }
  return graded;
}

std::vector<std::string> missing_criteria(const std::vector<std::string>& criteria,
                                          const std::vector<std::optional<GradeSlot>>& slots) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < std::min(criteria.size(), slots.size()); ++i) {
    if (!slots[i]) missing.push_back(backquoted(criteria[i]));
  }
  return missing;
}

std::vector<std::string> backquoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(backquoted(name));
  return out;
}

}  // namespace corvanel::store::session
