#include "store/review/outcomes.h"

#include "base/json_read.h"
#include "base/unicode.h"
#include "store/learning/transcript_state.h"

#include <algorithm>
#include <unordered_set>

namespace corvanel::store::review {
namespace {

using session::AssistantMessage;
using session::Block;
using session::StoredMessage;
using session::ToolCallBlock;
using session::ToolResultMessage;

// A call's arguments as an object: stored as one, or as a text that holds one.
Json outcome_call_arguments(const ToolCallBlock& call) {
  if (call.arguments.is_object()) return call.arguments;
  if (call.arguments.is_string()) {
    auto parsed = base::parse_json(call.arguments.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json::object();
}

const Json* outcome_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string_view> outcome_text(const Json& object, std::string_view key) {
  const Json* value = outcome_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// An array's texts, trimmed, blank ones and other elements skipped; empty for anything else.
std::vector<std::string> outcome_string_list(const Json* value) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) return texts;
  for (const Json& element : *value) {
    if (!element.is_string()) continue;
    const std::string_view trimmed = base::trim(element.get_ref<const std::string&>());
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

std::optional<ReviewGrade> exact_grade(std::optional<std::string_view> text) {
  return text ? parse_review_grade(*text) : std::nullopt;
}

struct OutcomeWalk {
  std::span<const std::string> node_ids;
  std::unordered_map<std::string, const ToolResultMessage*> results;  // call id -> its latest good result
  std::unordered_map<std::string, std::string> open_responses;       // call id -> proposition
  std::vector<std::string> targets;                                   // of the current problem
  ReviewOutcomeCounters counters;
  std::vector<ReviewEvent> events;

  void push(std::string_view node_id, ReviewGrade grade, const ToolCallBlock& call, const ToolResultMessage& result) {
    push_review_event(node_ids, counters, node_id, grade, call.id, result.timestamp, events);
  }

  void visit(const ToolCallBlock& call) {
    const Json arguments = outcome_call_arguments(call);
    if (call.name == "open_response") {
      if (auto node_id = outcome_text(arguments, "nodeId")) {
        const std::string_view trimmed = base::trim(*node_id);
        if (!trimmed.empty()) open_responses[call.id] = std::string(trimmed);
      }
    }
    const auto found = results.find(call.id);
    if (found == results.end()) return;
    const ToolResultMessage& result = *found->second;
    const Json details = result.details.value_or(Json());
    if (call.name == "open_response") {
      const Json* dismissed = outcome_member(details, "dismissed");
      const auto open = open_responses.find(call.id);
      if (dismissed != nullptr && dismissed->is_boolean() && dismissed->get<bool>() && open != open_responses.end())
        push(open->second, ReviewGrade::miss, call, result);
    } else if (call.name == "problem") {
      std::vector<std::string> listed = outcome_string_list(outcome_member(details, "targets"));
      targets = listed.empty() ? outcome_string_list(outcome_member(arguments, "target")) : std::move(listed);
    } else if (call.name == "conclude") {
      std::optional<ReviewGrade> grade = exact_grade(outcome_text(arguments, "grade"));
      if (!grade && outcome_text(arguments, "outcome") == "dismissed") grade = ReviewGrade::miss;
      if (grade) {
        std::unordered_set<std::string> pushed;
        for (const std::string& target : targets) {
          if (pushed.insert(target).second) push(target, *grade, call, result);
        }
      }
      targets.clear();
    } else if (call.name == "grade_response" && result.details) {
      const auto for_call = outcome_text(details, "forCallId");
      const auto open = for_call ? open_responses.find(std::string(*for_call)) : open_responses.end();
      const auto grade = exact_grade(outcome_text(details, "overall"));
      if (open != open_responses.end() && grade) push(open->second, *grade, call, result);
    }
  }
};

}  // namespace

void push_review_event(std::span<const std::string> sitting_node_ids, ReviewOutcomeCounters& counters,
                       std::string_view node_id, ReviewGrade grade, std::string_view call_id,
                       const std::optional<std::string>& at, std::vector<ReviewEvent>& out) {
  if (std::ranges::find(sitting_node_ids, node_id) == sitting_node_ids.end()) return;
  std::uint32_t& count = counters[std::string(node_id)];
  if (count < 2) ++count; else return;
  out.push_back(ReviewEvent{.node_id = std::string(node_id),
                            .call_id = std::string(call_id),
                            .at = at.value_or(std::string()),
                            .attempt = count,
                            .grade = grade,
                            .extra = {}});
}

std::vector<ReviewEvent> derive_review_events(const session::SessionRecord& record) {
  const ExamSitting* sitting = session::known_value(record.review);
  if (sitting == nullptr) return {};
  OutcomeWalk walk{.node_ids = sitting->node_ids, .results = {}, .open_responses = {}, .targets = {}, .counters = {},
                   .events = {}};
  for (const StoredMessage& message : record.messages) {
    const auto* result = std::get_if<ToolResultMessage>(&message);
    if (result != nullptr && !result->is_error) walk.results[result->tool_call_id] = result;  // the later one wins
  }
  for (const StoredMessage& message : record.messages) {
    const auto* reply = std::get_if<AssistantMessage>(&message);
    if (reply == nullptr || !learning::is_valid_turn(*reply)) continue;
    for (const Block& block : reply->content) {
      if (const auto* call = std::get_if<ToolCallBlock>(&block)) walk.visit(*call);
    }
  }
  return std::move(walk.events);
}

}  // namespace corvanel::store::review
