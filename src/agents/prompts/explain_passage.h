#pragma once
// "# The learner asked you to explain a passage": the section a teach or practice turn adds
// when the learner's latest message asks to explain a passage they quoted.
#include <string>
#include <string_view>

namespace corvanel::agents::prompts {

// The quoted passage and the text around it (empty when the learner's quote had none).
struct ExplainRequest {
  std::string passage;
  std::string surrounding;
};

// The passage as a block quote, the surrounding text as another when it is not empty, and
// the closing instruction of a teaching or a practice turn.
std::string explain_passage_section(bool practice, std::string_view passage, std::string_view surrounding);

// The prompt with the section joined on with the section separator.
std::string append_explain_passage(std::string prompt, bool practice, const ExplainRequest& request);

}  // namespace corvanel::agents::prompts
