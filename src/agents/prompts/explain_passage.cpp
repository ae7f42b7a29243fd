/*
 * Builds the section about a quoted passage and appends it to a given prompt. Both texts are
 * turned into block quotes first and then inserted as slot values.
 */
#include "agents/prompts/explain_passage.h"

#include "agents/prompts/fill_template.h"
#include "agents/prompts/sections.h"
#include "agents/prompts/text_data.h"
#include "store/session/quotes.h"

namespace corvanel::agents::prompts {

namespace {

std::string block_quote(std::string_view text) {
  std::string out;
  for (const auto& line : store::session::quote_lines(text)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string explain_passage_section(bool practice, std::string_view passage, std::string_view surrounding) {
  // The slot is passed even when it is empty, since a marker without a slot would stay visible in
  // the prompt. The blank line before the surrounding text is part of the value, so it disappears
  // together with the text.
  std::string around;
  if (!surrounding.empty()) {
    around = "\n\n";
    around += fill_template(text::explain_surrounding, {{"text", block_quote(surrounding)}});
  }
  return fill_template(text::explain, {{"passage", block_quote(passage)},
                                       {"surrounding", around},
                                       {"closing", practice ? text::explain_closing_practice : text::explain_closing_teach}});
}

std::string append_explain_passage(std::string prompt, bool practice, const ExplainRequest& request) {
  prompt += kSectionSeparator;
  prompt += explain_passage_section(practice, request.passage, request.surrounding);
  return prompt;
}

}  // namespace corvanel::agents::prompts
