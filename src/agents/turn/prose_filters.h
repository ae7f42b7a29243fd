#pragma once
// The two filters a finished step's prose goes through before its assistant message is built:
// text that restates what send_to_user already delivered this turn, and text that talks about
// the learner (or anything at all) once the lesson part is concluded and delivered. Only text
// parts are removed; thinking and tool calls stay, and the rest keeps its order. Each filter
// logs how many parts it removed (debug, target corvanel_agents::turn).
//
// The word-level tests come in as functions (their owner is the prose module):
//
//   drop_restated_prose(step, delivered_texts, chat_id, drop_restating_text_blocks);
//   drop_prose_after_conclusion(step, conclusion_delivered, delivered_after_conclusion, chat_id,
//                               mentions_learner_in_third_person);
#include "agents/turn/step_messages.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::turn {

// Removes every text part of the step that restates one of the deliveries (the step's own
// send_to_user messages included); returns how many it removed.
using RestatingTextDrop = std::function<std::size_t(StepMessage& step, const std::vector<std::string>& delivered)>;
// Whether a text speaks of the learner in the third person.
using ThirdPersonTest = std::function<bool(std::string_view text)>;

// `delivered` holds the messages of the turn's earlier successful send_to_user calls, in order.
void drop_restated_prose(StepMessage& step, const std::vector<std::string>& delivered, std::string_view chat_id,
                         const RestatingTextDrop& drop_restating);

// After a delivered conclusion, or in the step that concludes (a conclude or probe_done call),
// text about the learner in the third person goes. After a conclusion and a later delivery, a
// step without any tool call loses all its text: whatever it says was already delivered.
void drop_prose_after_conclusion(StepMessage& step, bool conclusion_delivered, bool delivered_after_conclusion,
                                 std::string_view chat_id, const ThirdPersonTest& mentions_learner);

}  // namespace corvanel::agents::turn
