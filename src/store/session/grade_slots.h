#pragma once
// The grade of an open response against its rubric: one slot per criterion, at the
// criterion's position, empty until the grader fills it. The rubric's criteria are passed by
// name, in rubric order.
//
//   graded_criteria({"A", "B", "C"}, {slot_a, {}, slot_c})  -> A and C with their levels
//   missing_criteria({"A", "B", "C"}, {slot_a, {}, slot_c}) -> {"`B`"}
//   backquoted_names({"x", "y"})                              -> {"`x`", "`y`"}
#include "base/json.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanel::store::session {

struct GradeSlot {
  std::string level;
  std::string feedback;
};

struct GradedCriterion {
  std::string criterion;
  std::string level;
  std::string feedback;
};

// [{"criterion", "level", "feedback"}, ...] in list order, exactly these keys.
Json criterion_grade_to_json(std::span<const GradedCriterion> graded);

// The filled slots with their criterion's name, in rubric order; positions past the shorter
// list are ignored. The slots are consumed.
std::vector<GradedCriterion> graded_criteria(const std::vector<std::string>& criteria,
                                             std::vector<std::optional<GradeSlot>> slots);

// The names of the criteria whose slot is empty, backquoted, in rubric order.
std::vector<std::string> missing_criteria(const std::vector<std::string>& criteria,
                                          const std::vector<std::optional<GradeSlot>>& slots);

std::vector<std::string> backquoted_names(const std::vector<std::string>& names);

}  // namespace corvanel::store::session
