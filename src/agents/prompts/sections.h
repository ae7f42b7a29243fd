#pragma once
// The pieces every mode prompt of the teaching agent is assembled from.
//
// A prompt is a list of markdown sections, each opening with a level-one heading, joined with
// kSectionSeparator. The long texts are files under text/ (compiled in); the builders here
// pick them, fill in the few dynamic parts (the job kinds, the subject and its book) and join
// them. Every builder returns text and cannot fail.
#include "store/subject.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::agents::prompts {

// A blank line, three hyphens, a blank line.
inline constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

// The background-job tools available in the turn.
struct JobFlags {
  bool research = false;
  bool demo = false;
  bool visual = false;
  bool pdf = false;

  bool any() const { return research || demo || visual || pdf; }
};

// What the prompt says about the session's subject; absent when the session has none.
struct SubjectContext {
  std::string label;                // the discipline's label, "Other" when unknown
  std::optional<std::string> book;  // the title of the session's default OpenStax book
  bool general = false;             // learned for its own sake, not for a course
  store::DisciplineGroup group = store::kOtherDisciplineGroup;
};

enum class PracticeStyle : std::uint8_t { course = 0, argument = 1, general = 2 };

// The book the visual guides point to: the built-in default when there is no subject context,
// the context's book title, or none (the model picks one).
struct NoSubjectContext {};
struct NoDefaultBook {};
using GuideBook = std::variant<NoSubjectContext, std::string, NoDefaultBook>;
GuideBook guide_book(const std::optional<SubjectContext>& context);

// The sections in order, then "# Background jobs" and "# This session's subject" when they
// apply, joined with the separator.
std::string assemble_prompt_sections(std::vector<std::string> sections, const JobFlags& jobs,
                                     const std::optional<SubjectContext>& context, bool show_book);

// "`research`", "`demo`", "`visual`", "`pdf`": the available ones, in that order.
std::vector<std::string_view> dispatchable_job_kinds(const JobFlags& jobs);
// None when no job tool is available.
std::optional<std::string> background_jobs_section(const JobFlags& jobs);
// None without a subject context. The book is named only when show_book is set.
std::optional<std::string> subject_section(const std::optional<SubjectContext>& context, bool show_book);

// "# Visual guides and grounding" of the course teaching prompt.
std::string visual_guides_section(bool visual, const GuideBook& book);
// "# Sources and visuals" of the general-learning teaching prompt.
std::string general_sources_section(const JobFlags& jobs, const std::optional<std::string>& book_title);
// "# Sources, visuals and attribution" of the humanities teaching prompt.
std::string humanities_sources_section(const JobFlags& jobs, const std::optional<std::string>& book_title);

// The text before the first `start`, the replacement, and the text from the first `end` on
// (`end` kept); the text unchanged unless both are found with `start` before `end`.
std::string splice_between_markers(std::string_view text, std::string_view start, std::string_view end,
                                   std::string_view replacement);

}  // namespace corvanel::agents::prompts
