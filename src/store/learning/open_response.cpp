/*
 * Rebuilds the state of an open question from the transcript, and hides its reference answer. One
 * forward pass gathers the tool results by call id and the ids already graded; a backward pass
 * then picks the newest call that has a result and checks whether it is still open. Nothing is
 * cached, so each lookup reads the whole record again. The stripping functions work separately and
 * change the messages in place, so a model answer stripped from a record is no longer there for a
 * later lookup on that record.
 */
#include "store/learning/open_response.h"

#include "base/json_read.h"
#include "base/unicode.h"
#include "store/learning/transcript_state.h"

#include <unordered_map>
#include <unordered_set>

namespace corvanel::store::learning {
namespace {

using session::AssistantMessage;
using session::ToolCallBlock;
using session::ToolResultMessage;

// Keeps two cases apart: none for a missing or non-text value, an empty string for a blank one.
std::optional<std::string> trimmed_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(base::trim(value->get_ref<const std::string&>()));
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Anything without a readable, non-blank text counts as not sure: {"dontKnow": false, "text": "
// "} gives true, and so does a result with no details object.
bool answered_not_sure(const ToolResultMessage& answer) {
  if (!answer.details || !answer.details->is_object()) return true;
  if (is_true(find_member(*answer.details, "dontKnow"))) return true;
  auto text = trimmed_text(find_member(*answer.details, "text"));
  return !text || text->empty();
}

std::optional<OpenResponse> open_response_of(const ToolCallBlock& call, const ToolResultMessage& answer,
                                             const std::unordered_set<std::string_view>& graded) {
  if (answer.is_error || graded.contains(call.id)) return std::nullopt;
  if (answer.details && is_true(find_member(*answer.details, "dismissed"))) return std::nullopt;

  const Json* stored_rubric = find_member(call.arguments, "rubric");
  const Json rubric = stored_rubric != nullptr ? *stored_rubric : Json(nullptr);
  std::vector<std::string> problems;
  // The problems are collected only because the validator needs somewhere to put them; here a bad
  // rubric simply means no open question. A missing rubric arrives as null and fails the same way.
  auto criteria = validate_rubric(rubric, problems);
  if (!criteria) return std::nullopt;

  OpenResponse open;
  open.for_call_id = call.id;
  open.criteria = std::move(*criteria);
  open.model_answer = trimmed_text(find_member(call.arguments, "modelAnswer")).value_or("");
  if (auto node = trimmed_text(find_member(call.arguments, "nodeId")); node && !node->empty()) open.node_id = std::move(*node);
  // The criteria above hold only names and level labels, so the full rubric is kept beside them
  // for its descriptors.
  open.rubric = repair_json_text(rubric);
  open.not_sure = answered_not_sure(answer);
  return open;
}

}  // namespace

std::optional<OpenResponse> answered_open_response(const session::SessionRecord& record) {
  // The keys of both containers are views into the record's own strings, so the record must not
  // change while they are in use.
  std::unordered_map<std::string_view, const ToolResultMessage*> answers;
  std::unordered_set<std::string_view> graded;
  for (const auto& message : record.messages) {
    const auto* result = std::get_if<ToolResultMessage>(&message);
    if (result == nullptr) continue;
    answers[result->tool_call_id] = result;  // a later result replaces an earlier one
    // Only a successful grade closes a question: after a failed grade_response the call stays open
    // and can be graded again.
    if (result->tool_name != "grade_response" || result->is_error || !result->details) continue;
    const Json* graded_id = find_member(*result->details, "forCallId");
    if (graded_id != nullptr && graded_id->is_string()) graded.insert(graded_id->get_ref<const std::string&>());
  }

  for (auto message = record.messages.rbegin(); message != record.messages.rend(); ++message) {
    const auto* reply = std::get_if<AssistantMessage>(&*message);
    if (reply == nullptr || !is_valid_turn(*reply)) continue;
    for (auto block = reply->content.rbegin(); block != reply->content.rend(); ++block) {
      const auto* call = std::get_if<ToolCallBlock>(&*block);
      if (call == nullptr || call->name != "open_response") continue;
      auto answer = answers.find(call->id);
      // A call still without a result is passed over, so an older answered question can be chosen
      // behind it.
      if (answer == answers.end()) continue;
      // The newest answered question decides, even when it is closed.
      return open_response_of(*call, *answer->second, graded);
    }
  }
  return std::nullopt;
}

namespace {

// Rebuilds the object with the last member moved into the gap: inserting from modelAnswer, nodeId,
// rubric gives rubric, nodeId. When modelAnswer is itself last, the others keep their places.
void remove_model_answer(Json& arguments) {
  auto it = arguments.find("modelAnswer");
  if (it == arguments.end()) return;
  std::string last_key;
  for (auto member = arguments.begin(); member != arguments.end(); ++member) last_key = member.key();
  Json kept = Json::object();
  for (auto member = arguments.begin(); member != arguments.end(); ++member) {
    // The last member is skipped here because its value may already have been moved out when
    // modelAnswer was met.
    if (member.key() == last_key) continue;
    if (member.key() == "modelAnswer") {
      if (last_key != "modelAnswer") kept[last_key] = std::move(arguments[last_key]);
      continue;
    }
    kept[member.key()] = std::move(member.value());
  }
  arguments = std::move(kept);
}

}  // namespace

void strip_model_answer(session::StoredMessage& message) {
  auto* reply = std::get_if<AssistantMessage>(&message);
  if (reply == nullptr) return;
  for (auto& block : reply->content) {
    auto* call = std::get_if<ToolCallBlock>(&block);
    if (call == nullptr || call->name != "open_response") continue;
    if (call->arguments.is_string()) {
      auto parsed = base::parse_json(call->arguments.get_ref<const std::string&>());
      if (!parsed || !parsed->is_object()) continue;
      call->arguments = std::move(*parsed);
    }
    if (call->arguments.is_object()) remove_model_answer(call->arguments);
  }
}

void strip_model_answers(session::SessionRecord& record) {
  for (auto& message : record.messages) strip_model_answer(message);
}

}  // namespace corvanel::store::learning
