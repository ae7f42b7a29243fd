/*
 * Checks rubrics and grades that arrive as loosely formed JSON and turns them into plain
 * structures, or into messages that say what is wrong. Both validators first parse values sent as
 * JSON text, then walk the entries and go on after a problem so that one round reports as many as
 * it can. A grade is checked against criteria that validate_rubric produced, and it takes over
 * their wording; the final cap on the verdict relies on that, since it compares names and labels
 * exactly. The built-in rubrics are written in the same JSON shape that the validator reads.
 */
#include "store/learning/rubric.h"

#include "base/json_read.h"
#include "base/unicode.h"

#include <algorithm>

namespace corvanel::store::learning {
namespace {

// Folds by hand, so the result does not depend on the locale and bytes outside A to Z, including
// those of UTF-8 sequences, stay as they are.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names are the same when equal under ASCII case folding; every other byte compares exactly.
bool same_name(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal with three iterators reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold_ascii(x) == fold_ascii(y);
         });
}

// The trimmed text of a member; empty when the value is not an object, the member is missing
// or not a text.
std::string trimmed_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(base::trim(it->get_ref<const std::string&>()));
}

// Turns a missing member into null, so that callers need only the one array test that follows for
// both a missing and a wrongly typed value.
Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

// Compares exactly, without case folding, which works because validate_grade stores the rubric's
// own spelling of both name and label. A criterion that is not in the rubric, or has no levels,
// does not count as lowest.
bool at_lowest_level(const GradedCriterion& graded, const std::vector<RubricCriterion>& criteria) {
  for (const RubricCriterion& criterion : criteria) {
    if (criterion.criterion == graded.criterion)
      return !criterion.levels.empty() && criterion.levels.back() == graded.level;
  }
  return false;
}

}  // namespace

std::optional<OpenResponseKind> parse_open_response_kind(std::string_view text) {
  std::string_view kind = base::trim(text);
  if (kind == "short") return OpenResponseKind::short_answer;
  if (kind == "essay") return OpenResponseKind::essay;
  return std::nullopt;
}

std::string_view open_response_kind_name(OpenResponseKind kind) {
  return kind == OpenResponseKind::essay ? "essay" : "short";
}

WordGuide default_word_guide(OpenResponseKind kind) {
  return kind == OpenResponseKind::essay ? WordGuide{300, 1000} : WordGuide{50, 150};
}

std::uint64_t answer_word_cap(OpenResponseKind kind) { return kind == OpenResponseKind::essay ? 2000 : 400; }

RubricFamily rubric_family_from_byte(std::uint8_t value) {
  if (value == 0) return RubricFamily::argument;
  if (value == 1) return RubricFamily::explanation;
  return RubricFamily::problem_solving;
}

Json repair_json_text(const Json& value) {
  if (!value.is_string()) return value;
  // The trimmed view serves only to look at the first character; the whole text goes to the
  // parser. A text such as "strong" is returned untouched, and "{...}" becomes an object, which
  // still fails a caller's array test. Only the outer value is repaired, so nested texts such as
  // levels need their own call.
  std::string_view text = base::trim_start(value.get_ref<const std::string&>());
  if (text.empty() || (text.front() != '[' && text.front() != '{')) return value;
  auto parsed = base::parse_json(value.get_ref<const std::string&>());
  return parsed ? std::move(*parsed) : value;
}

std::optional<std::vector<RubricCriterion>> validate_rubric(const Json& rubric, std::vector<std::string>& problems) {
  // The caller's list may already hold messages from other checks, so success is judged by whether
  // it grew, not by whether it is empty.
  const std::size_t problems_before = problems.size();
  const Json value = repair_json_text(rubric);
  if (!value.is_array()) {
    problems.push_back("rubric must be an array of {criterion, levels: [{label, descriptor}]}");
    return std::nullopt;
  }
  if (value.empty()) problems.push_back("rubric must name at least one criterion (or be omitted for the default)");
  // A rubric that is too long is still walked to its end, so the problems of its entries are
  // reported in the same round.
  if (value.size() > 5) problems.push_back("rubric has " + std::to_string(value.size()) + " criteria; the most is 5");

  std::vector<RubricCriterion> accepted;
  std::size_t position = 0;
  for (const Json& element : value) {
    // Counts from 1 and before any skip, so the number in a message matches the element's place in
    // the array even after nameless entries.
    ++position;
    std::string name = trimmed_member(element, "criterion");
    if (name.empty()) {
      problems.push_back("rubric criterion " + std::to_string(position) + " has no name");
      continue;
    }
    // A repeated name is reported but its levels are still checked. The comparison sees only
    // entries that reached the end of the loop; one skipped for lacking a levels array is not
    // among them.
    if (std::ranges::any_of(accepted, [&](const RubricCriterion& earlier) { return same_name(earlier.criterion, name); }))
      problems.push_back("rubric criterion " + backquoted(name) + " appears twice");
    const Json levels = repair_json_text(member_or_null(element, "levels"));
    if (!levels.is_array()) {
      problems.push_back("rubric criterion " + backquoted(name) + " needs a levels array of {label, descriptor}");
      continue;
    }
    // Counts the raw elements, not the accepted labels: two levels of which the second has no
    // label pass this test, and the missing label is reported below instead.
    if (levels.size() < 2) problems.push_back("rubric criterion " + backquoted(name) + " needs at least 2 levels");

    RubricCriterion criterion{name, {}};
    std::size_t level_position = 0;
    for (const Json& level : levels) {
      ++level_position;
      std::string label = trimmed_member(level, "label");
      if (label.empty()) {
        problems.push_back("level " + std::to_string(level_position) + " of " + backquoted(name) + " has no label");
        continue;
      }
      if (std::ranges::any_of(criterion.levels, [&](const std::string& earlier) { return same_name(earlier, label); }))
        problems.push_back("level " + backquoted(label) + " appears twice in " + backquoted(name));
      // The descriptor must be present but is not stored; whoever needs its text has to read it
      // from the rubric JSON.
      if (trimmed_member(level, "descriptor").empty())
        problems.push_back("level " + backquoted(label) + " of " + backquoted(name) + " has no descriptor");
      // The order of the labels is kept as given, because the last one is later taken as the
      // lowest level.
      criterion.levels.push_back(std::move(label));
    }
    accepted.push_back(std::move(criterion));
  }
  // Entries accepted despite a problem, such as a repeated name, never reach the caller, because
  // one new message discards the whole list.
  if (problems.size() > problems_before) return std::nullopt;
  return accepted;
}

Json default_rubric_criterion(std::string_view name, std::string_view strong, std::string_view developing,
                              std::string_view missing) {
  auto level = [](std::string_view label, std::string_view descriptor) {
    Json out = Json::object();
    out["label"] = label;
    out["descriptor"] = descriptor;
    return out;
  };
  Json criterion = Json::object();
  criterion["criterion"] = name;
  // Strong must come first and Missing last: the cap on the verdict treats the last label as the
  // lowest level.
  criterion["levels"] = Json::array({level("Strong", strong), level("Developing", developing), level("Missing", missing)});
  return criterion;
}

Json default_rubric(RubricFamily family) {
  switch (family) {
    case RubricFamily::argument:
      return Json::array({
          default_rubric_criterion("Thesis", "States a clear, arguable position that answers the question asked.",
                                   "Takes a position, but it is vague, drifts from the question, or only restates it.",
                                   "No position can be identified."),
          default_rubric_criterion(
              "Evidence",
              "Backs the position with accurate, specific evidence \u2014 sources, examples, data \u2014 used fairly.",
              "Some evidence, but thin, general, or not clearly tied to the claim.",
              "No evidence, or evidence that is inaccurate."),
          default_rubric_criterion("Reasoning",
                                   "Shows how the evidence supports the position; each step follows from the last.",
                                   "Links are asserted rather than shown, or a step is missing.",
                                   "Claim and evidence sit side by side with no reasoning between them."),
          default_rubric_criterion("Counter-argument", "Engages the strongest opposing view fairly and answers it.",
                                   "Mentions an opposing view but leaves it unanswered, or picks a weak one.",
                                   "No opposing view is considered."),
      });
    case RubricFamily::explanation:
      return Json::array({
          default_rubric_criterion("Accuracy", "What it states is correct, with no significant errors.",
                                   "Mostly correct, with a minor error or an imprecise claim.",
                                   "The central claims are wrong or absent."),
          default_rubric_criterion("Explanation", "Explains why or how, not only what, in the learner's own words.",
                                   "Partly explained; key links are left out or stated without their reason.",
                                   "States facts without explaining them."),
          default_rubric_criterion("Application", "Applies the idea correctly to the situation the question poses.",
                                   "Applies it in part, or generically rather than to this situation.",
                                   "Does not connect the idea to the situation."),
      });
    // Leaves the switch for the return below, which also serves a value that matches no case, so
    // every path gives a rubric.
    case RubricFamily::problem_solving:
      break;
  }
  return Json::array({
      default_rubric_criterion("Correctness", "The result or claim is correct.",
                               "The right approach with a slip, or only partly correct.", "Incorrect, or no result."),
      default_rubric_criterion("Reasoning", "Each step is justified from the principles taught.",
                               "Some steps are justified; others are skipped or asserted.",
                               "No reasoning is shown, or it does not support the result."),
      default_rubric_criterion("Clarity",
                               "Organised so a reader can follow it; terms, notation and quantities are precise.",
                               "Followable with effort; some terms or notation are imprecise.", "Too unclear to follow."),
  });
}

std::expected<ValidatedGrade, std::vector<std::string>> validate_grade(const Json& grade,
                                                                       const std::vector<RubricCriterion>& criteria,
                                                                       bool not_sure) {
  std::vector<std::string> problems;
  // One slot for each criterion, at the same index. An empty slot means not graded yet, which
  // serves both the test for repeats and the list of missing criteria.
  std::vector<std::optional<session::GradeSlot>> slots(criteria.size());

  const Json entries = repair_json_text(member_or_null(grade, "criteria"));
  if (!entries.is_array()) problems.push_back("criteria must be an array of {criterion, level, feedback}");
  // When the entries are not an array the count is 0, so the loop and both follow-up checks are
  // skipped and only the one message about the shape is added.
  const std::size_t entry_count = entries.is_array() ? entries.size() : 0;

  for (std::size_t e = 0; e < entry_count; ++e) {
    const Json& entry = entries[e];
    const std::string given = trimmed_member(entry, "criterion");
    // An entry without a name gives an empty string, which matches no validated criterion and is
    // therefore reported as not in the rubric.
    auto match = std::ranges::find_if(criteria, [&](const RubricCriterion& c) { return same_name(c.criterion, given); });
    if (match == criteria.end()) {
      std::vector<std::string> names;
      for (const RubricCriterion& c : criteria) names.push_back(c.criterion);
      problems.push_back("criterion " + backquoted(given) + " is not in the rubric; its criteria are " + joined(names));
      continue;
    }
    auto& slot = slots[static_cast<std::size_t>(match - criteria.begin())];
    // Only a filled slot counts as graded. If the first entry for a criterion had an unknown
    // level, its slot is still empty and a second entry can fill it.
    if (slot) {
      problems.push_back("criterion " + backquoted(match->criterion) + " is graded twice \u2014 grade each exactly once");
      continue;
    }
    const std::string level = trimmed_member(entry, "level");
    auto label = std::ranges::find_if(match->levels, [&](const std::string& l) { return same_name(l, level); });
    // Leaving the slot empty means the criterion is also named as missing at the end: with the
    // criteria Thesis and Evidence, a lone Thesis entry at level "Great" yields this message and
    // then "criteria missing from the grade: Thesis, Evidence".
    if (label == match->levels.end()) {
      problems.push_back("level " + backquoted(level) + " is not a level of " + backquoted(match->criterion) +
                         "; its levels are " + joined(match->levels));
      continue;
    }
    std::string feedback = trimmed_member(entry, "feedback");
    // Does not skip the entry: the slot is filled all the same, so the criterion is not reported
    // as missing too.
    if (feedback.empty()) problems.push_back("criterion " + backquoted(match->criterion) + " needs feedback");
    // Stores the rubric's label rather than the text given, so "strong" becomes "Strong" and the
    // exact comparison in at_lowest_level holds.
    slot = session::GradeSlot{*label, std::move(feedback)};
  }

  if (entries.is_array() && entry_count == 0) {
    // Grading nothing is no grade: the answer would be recorded without a single criterion.
    problems.push_back("criteria must list at least one criterion");
  } else if (entry_count > 0) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < criteria.size(); ++i) {
      if (!slots[i]) missing.push_back(criteria[i].criterion);
    }
    if (!missing.empty()) problems.push_back("criteria missing from the grade: " + joined(missing));
  }

  const std::string overall = trimmed_member(grade, "overall");
  // Trimmed but compared exactly, so "Good" is refused, unlike criterion names and levels, where
  // ASCII case is ignored.
  if (overall != "good" && overall != "partial" && overall != "miss") {
    problems.push_back("overall must be one of good, partial or miss");
  } else if (not_sure && overall != "miss") {
    problems.push_back("the learner answered 'not sure' or left the answer empty, so overall must be `miss`");
  }

  std::string summary = trimmed_member(grade, "summary");
  if (summary.empty()) problems.push_back("summary must not be empty");

  // Past this point there is at least one criterion and each slot is filled, since an empty list,
  // an unknown name or a gap would have left a message.
  if (!problems.empty()) return std::unexpected(std::move(problems));

  std::vector<std::string> names;
  for (const RubricCriterion& c : criteria) names.push_back(c.criterion);
  ValidatedGrade validated;
  validated.criteria = session::graded_criteria(names, std::move(slots));
  validated.summary = std::move(summary);
  // Must follow the filling of validated.criteria, because the cap counts the levels stored there.
  validated.overall = cap_overall(overall, criteria, validated.criteria);
  return validated;
}

std::string cap_overall(std::string_view overall, const std::vector<RubricCriterion>& criteria,
                        const std::vector<GradedCriterion>& graded) {
  // With three graded criteria, one at its lowest level turns "good" into "partial" and leaves
  // "partial" as it is; three at their lowest give "miss" whatever was asked. The verdict is only
  // ever lowered.
  const auto lowest = static_cast<std::size_t>(
      std::ranges::count_if(graded, [&](const GradedCriterion& g) { return at_lowest_level(g, criteria); }));
  // Tested before the "good" rule, which would otherwise answer "partial" when all criteria are at
  // their lowest. The test for an empty list is needed because 0 of 0 would also count as all.
  if (!graded.empty() && lowest == graded.size()) return "miss";
  if (overall == "good" && lowest > 0) return "partial";
  return std::string(overall);
}

Json graded_criteria_to_json(const std::vector<GradedCriterion>& graded) {
  return session::criterion_grade_to_json(graded);
}

}  // namespace corvanel::store::learning
