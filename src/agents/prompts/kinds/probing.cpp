/*
 * Builds the probe prompt from the doctrine and the probing texts, with other wording for a
 * general subject. A missing context counts as not general and gets the course wording and a
 * budget of 5. The number in the prompt comes from probe_question_budget, so code that enforces a
 * limit has to use the same function to agree with the text.
 */
#include "agents/prompts/kinds/probing.h"

#include "agents/prompts/doctrine.h"
#include "agents/prompts/fill_template.h"
#include "agents/prompts/text_data.h"

namespace corvanel::agents::prompts {

namespace {

bool is_general(const std::optional<SubjectContext>& context) { return context && context->general; }

}  // namespace

std::uint32_t probe_question_budget(const std::optional<SubjectContext>& context) {
  return is_general(context) ? 4 : 5;
}

std::string question_budget_section(std::uint32_t budget) {
  return fill_template(text::question_budget, {{"budget", std::to_string(budget)}});
}

std::string build_probing_prompt(const JobFlags& jobs, const std::optional<SubjectContext>& context) {
  const bool general = is_general(context);
  auto sections = doctrine_sections();
  sections.push_back(
      fill_template(text::probing, {{"open_high", general ? text::probing_open_general : text::probing_open_course}}));
  if (general) sections.emplace_back(text::probing_general);
  sections.push_back(question_budget_section(probe_question_budget(context)));
  return assemble_prompt_sections(std::move(sections), jobs, context, true);
}

}  // namespace corvanel::agents::prompts
