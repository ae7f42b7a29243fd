/*
 * Assembles the practice prompt from fixed texts, with wording that depends on the style and on
 * whether a subject is given. It lists its opening sections itself instead of calling
 * doctrine_sections, so a section added there does not appear here. Question craft is absent, and
 * reading confidence comes in a practice wording after the practice doctrine.
 */
#include "agents/prompts/kinds/practice.h"

#include "agents/prompts/fill_template.h"
#include "agents/prompts/text_data.h"

namespace corvanel::agents::prompts {

std::string build_practice_prompt(const JobFlags& jobs, const std::optional<SubjectContext>& context,
                                  PracticeStyle style) {
  const bool general = style == PracticeStyle::general;
  std::vector<std::string> sections{
      std::string(text::practice_what_you_are), std::string(text::voice),
      std::string(text::accuracy),              std::string(text::thinking_field),
      std::string(text::learners_files),        std::string(text::formatting),
      std::string(text::notation)};
  sections.push_back(fill_template(
      text::practice_doctrine,
      {{"not_an_exam", general ? text::practice_not_test : text::practice_not_exam},
       {"outside_problem", general ? text::practice_outside_general : text::practice_outside_exam}}));
  sections.emplace_back(text::practice_reading_confidence);
  if (general)
    sections.emplace_back(text::practice_who_you_are_practising_with);
  else
    sections.push_back(fill_template(text::practice_college_student,
                                     {{"first_subject", context ? std::string_view() : text::first_subject}}));
  if (style == PracticeStyle::argument) sections.emplace_back(text::practice_argument);
  sections.emplace_back(text::practice_figures);
  return assemble_prompt_sections(std::move(sections), jobs, context, false);
}

}  // namespace corvanel::agents::prompts
