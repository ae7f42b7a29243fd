#pragma once
// Rubrics of open-response questions and the grades given against them: the two answer kinds,
// the reading and validation of a rubric the model wrote, the built-in default rubrics, and the
// validation of a grade with the cap of its overall verdict.
//
//   std::vector<std::string> problems;
//   auto criteria = validate_rubric(call_arguments["rubric"], problems);   // none: see problems
//   auto grade = validate_grade(grade_arguments, open.criteria, open.not_sure);
//   if (grade) details["criteria"] = graded_criteria_to_json(grade->criteria);
//
// Messages are addressed to the model and collected, never stopping at the first; names are
// compared ignoring ASCII case, texts trimmed of Unicode white space.
#include "base/json.h"
#include "store/session/grade_slots.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::learning {

enum class OpenResponseKind : std::uint8_t { short_answer = 0, essay = 1 };

// "short" or "essay" after trimming, compared exactly; anything else is none.
std::optional<OpenResponseKind> parse_open_response_kind(std::string_view text);
std::string_view open_response_kind_name(OpenResponseKind kind);  // "short", "essay"

// The default word guide {min, max} and the hard cap on the learner's answer, in words.
struct WordGuide {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};
WordGuide default_word_guide(OpenResponseKind kind);  // short 50-150, essay 300-1000
std::uint64_t answer_word_cap(OpenResponseKind kind);  // short 400, essay 2000

// Which built-in rubric a session uses. A value outside 0 and 1 reads as `problem_solving`, so
// the turn context's "not set" (255) gives the problem-solving rubric.
enum class RubricFamily : std::uint8_t { argument = 0, explanation = 1, problem_solving = 2 };
RubricFamily rubric_family_from_byte(std::uint8_t value);

// One validated rubric entry: the trimmed name and the trimmed level labels, best first (the
// last label is the criterion's lowest level).
struct RubricCriterion {
  std::string criterion;
  std::vector<std::string> levels;
  bool operator==(const RubricCriterion&) const = default;
};

// Reads a rubric (an array, or a text holding one) and appends every problem it finds to
// `problems`; gives none exactly when it appended something.
std::optional<std::vector<RubricCriterion>> validate_rubric(const Json& rubric, std::vector<std::string>& problems);

// The built-in rubric of a family as the JSON the model would write: criteria with the levels
// "Strong", "Developing", "Missing" in that order.
Json default_rubric(RubricFamily family);
Json default_rubric_criterion(std::string_view name, std::string_view strong, std::string_view developing,
                              std::string_view missing);

using session::GradedCriterion;

struct ValidatedGrade {
  std::vector<GradedCriterion> criteria;  // rubric order, rubric wording, trimmed feedback
  std::string summary;                    // trimmed
  std::string overall;                    // "good", "partial" or "miss", after the cap
};

// Checks a grade_response argument object against the rubric and the learner's not-sure flag;
// gives the validated grade or every problem, in the order found.
[[nodiscard]] std::expected<ValidatedGrade, std::vector<std::string>> validate_grade(
    const Json& grade, const std::vector<RubricCriterion>& criteria, bool not_sure);

// "miss" when some criterion is graded and all graded ones sit at their lowest level;
// "partial" for a "good" with some graded criterion at its lowest level; else `overall`.
std::string cap_overall(std::string_view overall, const std::vector<RubricCriterion>& criteria,
                        const std::vector<GradedCriterion>& graded);

// [{"criterion", "level", "feedback"}, ...] in list order.
Json graded_criteria_to_json(const std::vector<GradedCriterion>& graded);

// A value where an array is expected, with a text whose trimmed start is "[" or "{" parsed as
// JSON (a text that does not parse is kept, and so fails the array test that follows).
Json repair_json_text(const Json& value);

}  // namespace corvanel::store::learning
