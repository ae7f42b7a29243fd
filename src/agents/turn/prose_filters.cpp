/*
 * Edits a step's parts in place and keeps count of what goes, so a debug line is written only when
 * something was removed. The restatement filter leaves both removal and count to the function
 * passed in; the conclusion filter does its own through remove_text_parts.
 */
#include "agents/turn/prose_filters.h"

#include "base/log.h"

#include <algorithm>

namespace corvanel::agents::turn {

namespace {

constexpr std::string_view kProseFiltersLog = "corvanel_agents::turn";

const engine::ToolCallPart* as_call(const engine::EnginePart& part) { return std::get_if<engine::ToolCallPart>(&part); }

bool holds_call_named(const StepMessage& step, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(step.parts, [&](const engine::EnginePart& part) {
    const auto* call = as_call(part);
    return call && std::ranges::find(names, std::string_view(call->name)) != names.end();
  });
}

bool holds_any_call(const StepMessage& step) {
  return std::ranges::any_of(step.parts, [](const engine::EnginePart& part) { return as_call(part) != nullptr; });
}

// Removes the text parts for which `drop` holds; returns how many went.
template <class Predicate>
std::size_t remove_text_parts(StepMessage& step, Predicate drop) {
  const std::size_t before = step.parts.size();
  // A part that is not text fails the first test, so `drop` is never asked about thinking or tool
  // calls.
  std::erase_if(step.parts, [&](const engine::EnginePart& part) {
    const auto* text = std::get_if<engine::TextPart>(&part);
    return text && drop(text->text);
  });
  return before - step.parts.size();
}

}  // namespace

void drop_restated_prose(StepMessage& step, const std::vector<std::string>& delivered, std::string_view chat_id,
                         const RestatingTextDrop& drop_restating) {
  // An empty function here would throw std::bad_function_call, so the caller must pass a real one.
  const std::size_t dropped = drop_restating(step, delivered);
  if (dropped > 0)
    log::debug(kProseFiltersLog, "turn: dropped prose restating a send_to_user delivery chat={} dropped={}", chat_id,
               dropped);
}

void drop_prose_after_conclusion(StepMessage& step, bool conclusion_delivered, bool delivered_after_conclusion,
                                 std::string_view chat_id, const ThirdPersonTest& mentions_learner) {
  std::size_t dropped = 0;
  // The step's own calls are looked at too, so the concluding step is filtered even while the flag
  // is still false.
  if (conclusion_delivered || holds_call_named(step, {"conclude", "probe_done"}))
    dropped += remove_text_parts(step, [&](const std::string& text) { return mentions_learner(text); });
  // This pass sees only what the first left, so no part is counted twice: of three texts, one
  // about the learner, the passes remove 1 and 2, and `dropped` is 3. A step of text alone ends
  // with no parts.
  if (delivered_after_conclusion && !holds_any_call(step))
    dropped += remove_text_parts(step, [](const std::string&) { return true; });
  if (dropped > 0)
    log::debug(kProseFiltersLog, "turn: dropped prose after the delivered conclusion chat={} dropped={}", chat_id, dropped);
}

}  // namespace corvanel::agents::turn
