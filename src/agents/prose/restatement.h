#pragma once
// Tests on the teaching agent's prose, pure functions of text: whether a text block only
// restates what `send_to_user` already delivered this turn (the learner read it the moment it
// was sent), and whether a text speaks of the learner in the third person.
#include "engine/engine.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::prose {

// The maximal runs of letters and digits (any script), each lower-cased, in order; every other
// character (apostrophes included) only separates them.
std::vector<std::string> prose_word_tokens(std::string_view text);

// Whether `prose` restates `delivered`: the same words, or (both 6 words or more) at least 60%
// shared word pairs with no paragraph of 6 words or more that shares under a quarter of its
// pairs with the delivery.
bool restates(std::string_view prose, std::string_view delivered);

// Removes the text parts of a finished step's message that restate a delivered text, a
// `send_to_user` message of the same step, or all of those together; returns how many were
// removed. Thinking and tool calls stay, in order.
std::size_t drop_restating_text_blocks(engine::EngineReply& step, const std::vector<std::string>& delivered);

// "the learner", "the learners", "the student" or "the user", in any case.
bool mentions_learner_in_third_person(std::string_view text);

}  // namespace corvanel::agents::prose
