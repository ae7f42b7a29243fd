#pragma once
// What a session's title is made from, and what is kept of the model's answer. The titling
// task sends `kTitleInstruction` and `title_request_text` of the session's `TitleInput` to a
// background model and stores what `tidy_title` keeps of the answer.
#include "store/session/record.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::titles {

struct TitleInput {
  std::string opening;  // the learner's first message, trimmed
  std::string reply;    // the agent's learner-visible answer to it, pieces joined by "\n\n"
};

// The learner's first message and the agent's learner-visible output up to the next learner
// message: text blocks, and the prompt, message, question or statement of the tool calls that
// show one. Agent messages that failed or were aborted are passed over. None while either part
// is missing: the session is not titled yet. Both parts are cut to 2000 characters.
std::optional<TitleInput> build_title_input(const store::session::SessionRecord& session);

// The text cut to its first 2000 characters.
std::string clamp_title_text(std::string_view text);

// The titling model's instruction (its system text).
extern const std::string_view kTitleInstruction;
// The user text of the titling request.
std::string title_request_text(const TitleInput& input);

// The title kept from the model's answer: its first non-blank line without Markdown, framing
// words, quotes and trailing punctuation, capitalised and cut at a word within 60 characters.
// None for an unusable answer: empty, without a letter, a refusal or preamble, or over 10 words.
std::optional<std::string> tidy_title(std::string_view answer);

}  // namespace corvanel::agents::titles
