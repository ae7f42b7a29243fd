/*
 * Builds the teaching prompt by choosing one of three section lists from the subject context and
 * passing it to assemble_prompt_sections. Each list opens with the doctrine, method and planning
 * sections and closes with the figures; the part between them differs. The choice made by
 * teaching_variant also tells build_teaching_prompt whether the context may be dereferenced.
 */
#include "agents/prompts/kinds/teaching.h"

#include "agents/prompts/doctrine.h"
#include "agents/prompts/fill_template.h"
#include "agents/prompts/text_data.h"

namespace corvanel::agents::prompts {

namespace {

// Without a subject the learner's first subject is the one the app starts with.
std::string_view first_subject(const std::optional<SubjectContext>& context) {
  return context ? std::string_view() : text::first_subject;
}

// One flag fills both slots, so the steps and the tests cannot end up describing different lesson
// forms.
std::string method_section(bool step_form) {
  return fill_template(text::method, {{"steps", step_form ? text::method_steps_step : text::method_steps_card},
                                      {"tests", step_form ? text::method_tests_step : text::method_tests_card}});
}

std::string planning_section(std::string_view node_unit, std::string_view on_acceptance) {
  return fill_template(text::planning, {{"node_unit", node_unit}, {"on_acceptance", on_acceptance}});
}

std::vector<std::string> course_sections(const std::optional<SubjectContext>& context, const JobFlags& jobs) {
  auto sections = doctrine_sections();
  sections.push_back(method_section(false));
  sections.push_back(planning_section(text::planning_node_card, text::planning_accept_card));
  sections.push_back(fill_template(text::teaching_college_student, {{"first_subject", first_subject(context)}}));
  sections.emplace_back(text::teaching);
  sections.emplace_back(text::predictions);
  sections.emplace_back(text::checks);
  sections.emplace_back(text::repair);
  // The context may be empty in this variant, so the optional itself is passed on; the other two
  // lists read context.book directly.
  sections.push_back(visual_guides_section(jobs.visual, guide_book(context)));
  sections.emplace_back(text::figures);
  return sections;
}

std::vector<std::string> humanities_sections(const SubjectContext& context, const JobFlags& jobs) {
  auto sections = doctrine_sections();
  sections.push_back(method_section(false));
  // The node unit is this variant's own, while the acceptance text is shared with the course
  // variant.
  sections.push_back(planning_section(text::planning_node_argument, text::planning_accept_card));
  sections.emplace_back(text::teaching_humanities);
  // The two headings serve as markers in the shared teaching text, so rewording either one there
  // means changing it here as well.
  sections.push_back(
      splice_between_markers(text::teaching, "## The mini-lecture\n", "## Who speaks first\n", text::argument_card));
  sections.emplace_back(text::predictions);
  sections.emplace_back(text::checks);
  sections.emplace_back(text::positions_and_reasoning);
  sections.emplace_back(text::repair);
  sections.push_back(humanities_sources_section(jobs, context.book));
  sections.emplace_back(text::figures);
  return sections;
}

std::vector<std::string> general_sections(const SubjectContext& context, const JobFlags& jobs) {
  auto sections = doctrine_sections();
  sections.push_back(method_section(true));
  sections.push_back(planning_section(text::planning_node_step, text::planning_accept_step));
  sections.emplace_back(text::who_you_are_teaching);
  // This takes the place of the shared teaching text, and the list has no separate predictions,
  // checks or repair sections.
  sections.emplace_back(text::teaching_one_step);
  sections.push_back(general_sources_section(jobs, context.book));
  sections.emplace_back(text::figures);
  return sections;
}

}  // namespace

TeachingVariant teaching_variant(const std::optional<SubjectContext>& context) {
  // The general flag is tested before the group, so a general subject in group 1 or 2 is still
  // general. A missing context falls through to course.
  if (context && context->general) return TeachingVariant::general;
  if (context && (context->group == 1 || context->group == 2)) return TeachingVariant::humanities;
  return TeachingVariant::course;
}

std::string build_teaching_prompt(const JobFlags& jobs, const std::optional<SubjectContext>& context) {
  std::vector<std::string> sections;
  // The humanities and general cases dereference the context, which teaching_variant guarantees is
  // present for them. A new variant needs its own case, or its section list stays empty.
  switch (teaching_variant(context)) {
    case TeachingVariant::course: sections = course_sections(context, jobs); break;
    case TeachingVariant::humanities: sections = humanities_sections(*context, jobs); break;
    case TeachingVariant::general: sections = general_sections(*context, jobs); break;
  }
  return assemble_prompt_sections(std::move(sections), jobs, context, true);
}

}  // namespace corvanel::agents::prompts
