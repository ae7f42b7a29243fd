/*
 * Turns a request body into an exam goal, stores it, and deletes goals by id.
 * read_exam_goal_request does all the checking and saves nothing, so a refused request leaves the
 * stored document alone. create_exam_goal and delete_exam_goal each pass one callback to
 * update_review_doc, whose result says whether to save. Both publish the change event only after
 * the store has reported success, so listeners are not told of a change that failed to save.
 */
#include "app/review/exams.h"

#include "app/event_bus.h"
#include "app/services.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/review/days.h"
#include "store/subject.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::app {
namespace {

namespace review = store::review;

// As the learner's other short texts (a highlight's note, a bookmark's label): an exam's name
// is shown in lists and prompts, so a body's whole size is no bound for it.
constexpr std::size_t kMaxExamNameChars = 500;

// A body that is not an object reads like one without the key. A key present with a null value
// gives a pointer to that null, not nullptr, so callers test both. The pointer refers into
// `object`, which must outlive it.
const Json* exam_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A scope list: distinct texts that are not blank, trimmed, in first-seen order; absent or
// null is empty.
std::expected<std::vector<std::string>, Refusal> scope_string_list(const Json* value, std::string_view key) {
  std::vector<std::string> texts;
  if (value == nullptr || value->is_null()) return texts;
  const auto refused = [key] { return invalid_input("scope." + std::string(key) + " must be a list of strings"); };
  if (!value->is_array()) return std::unexpected(refused());
  // A body may hold a great many: repeats are found by hashing, not by scanning the list.
  std::unordered_set<std::string_view> seen;
  // One element of another type refuses the whole list. The views in `seen` point into the
  // request's own strings, not into `texts`, so they stay valid while `texts` grows. For example
  // [" law ", "law", " "] gives just "law".
  for (const Json& element : *value) {
    if (!element.is_string()) return std::unexpected(refused());
    const std::string_view text = base::trim(element.get_ref<const std::string&>());
    if (text.empty() || !seen.insert(text).second) continue;
    texts.emplace_back(text);
  }
  return texts;
}

}  // namespace

std::expected<review::ExamGoal, Refusal> read_exam_goal_request(const Json& body, std::int64_t now_ms,
                                                                const review::ZoneSource& zone) {
  const Json* name = exam_member(body, "name");
  // A missing name and one that is not a string both become an empty view and get the same refusal
  // as a blank name. The view points into `body` and is copied only when the goal is built.
  const std::string_view trimmed_name =
      name != nullptr && name->is_string() ? base::trim(name->get_ref<const std::string&>()) : std::string_view();
  if (trimmed_name.empty()) {
    return std::unexpected(refuse(RefusalKind::invalid_input, "bad_name", "the exam needs a name"));
  }
  // Counts characters rather than bytes, after trimming: 500 two-byte letters fill 1000 bytes and
  // still pass, while 501 characters are refused.
  if (base::count_scalars(trimmed_name) > kMaxExamNameChars) {
    return std::unexpected(
        refuse(RefusalKind::invalid_input, "bad_name", "the exam name is longer than 500 characters"));
  }
  const Json* date = exam_member(body, "date");
  const std::string date_text = date != nullptr && date->is_string() ? date->get<std::string>() : std::string();
  const auto day = base::parse_civil_date(date_text);
  if (!day) {
    return std::unexpected(
        refuse(RefusalKind::invalid_input, "bad_date", "date must be a calendar date, YYYY-MM-DD"));
  }
  // Compares whole days in the learner's zone, not instants, so an exam dated today is accepted
  // until local midnight.
  if (*day < review::local_day_number(zone, now_ms)) {
    return std::unexpected(refuse(RefusalKind::invalid_input, "bad_date", "the exam date is in the past"));
  }
  // An absent or null scope is read as an empty object, so it ends in the empty_scope refusal and
  // not in the one about its shape. The object is static, which keeps `scope` pointing at
  // something live.
  static const Json kNoScope = Json::object();
  const Json* scope = exam_member(body, "scope");
  if (scope == nullptr || scope->is_null()) scope = &kNoScope;
  if (!scope->is_object()) return std::unexpected(invalid_input("scope must be an object"));
  auto disciplines = scope_string_list(exam_member(*scope, "disciplines"), "disciplines");
  if (!disciplines) return std::unexpected(std::move(disciplines.error()));
  auto chat_ids = scope_string_list(exam_member(*scope, "chatIds"), "chatIds");
  if (!chat_ids) return std::unexpected(std::move(chat_ids.error()));
  for (const std::string& discipline : *disciplines) {
    if (!store::discipline_exists(discipline)) {
      return std::unexpected(
          refuse(RefusalKind::invalid_input, "unknown_discipline", discipline + " is not a known discipline"));
    }
  }
  // Tested on the cleaned lists, so a scope holding only blank strings counts as empty too. One
  // entry in either list is enough.
  if (disciplines->empty() && chat_ids->empty()) {
    return std::unexpected(
        refuse(RefusalKind::invalid_input, "empty_scope", "pick at least one discipline or session"));
  }
  review::ExamGoal exam;
  exam.id = base::new_id("exam");
  exam.name = std::string(trimmed_name);
  // Keeps the text as sent; the parsed day served only for the checks. The review panel later
  // sorts exams by comparing this text as bytes.
  exam.date = date_text;
  exam.scope.disciplines = std::move(*disciplines);
  exam.scope.chat_ids = std::move(*chat_ids);
  exam.created_at = review::format_iso_ms(now_ms);
  return exam;
}

std::expected<Json, Refusal> create_exam_goal(const Services& services, const Json& body, std::int64_t now_ms) {
  auto exam = read_exam_goal_request(body, now_ms, *services.review->zone);
  if (!exam) return std::unexpected(std::move(exam.error()));
  // The goal is copied into the document, not moved, because it is still needed for the answer
  // below.
  auto added = review::update_review_doc(*services.review, [&](review::ReviewDoc& doc) {
    doc.exams.push_back(*exam);
    return true;
  });
  if (!added) return std::unexpected(input_not_saved(std::move(added.error())));
  publish_event(services.events, app_event::ReviewChanged{});
  return review::exam_to_json(*exam);
}

std::expected<void, Refusal> delete_exam_goal(const Services& services, std::string_view id) {
  // Set inside the callback so that an update that went well but matched nothing can be told from
  // a failed one.
  bool found = false;
  auto removed = review::update_review_doc(*services.review, [&](review::ReviewDoc& doc) {
    const auto erased = std::erase_if(doc.exams, [&](const review::ExamGoal& exam) { return exam.id == id; });
    found = erased > 0;
    return found;  // nothing to remove: nothing is written
  });
  // The store's failure is tested first: `found` is set before the document is saved, so it can be
  // true even when saving failed.
  if (!removed) return std::unexpected(input_not_saved(std::move(removed.error())));
  if (!found) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown exam"));
  publish_event(services.events, app_event::ReviewChanged{});
  return {};
}

}  // namespace corvanel::app
