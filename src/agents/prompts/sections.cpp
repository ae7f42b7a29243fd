/*
 * Builds the shared sections of the prompts by picking a text for the case at hand and filling its
 * placeholders. The optional sections come back as an empty optional when they do not apply, and
 * assemble_prompt_sections then leaves them out together with their separator. The functions keep
 * no state: the job flags, the subject context and the book come in as arguments and alone decide
 * the wording.
 */
#include "agents/prompts/sections.h"

#include "agents/prompts/fill_template.h"
#include "agents/prompts/text_data.h"

namespace corvanel::agents::prompts {

namespace {

std::string join(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

// The two empty states stay apart because visual_guides_section words them differently: no context
// leads to the built-in book, a context without a book to the text for no book.
GuideBook guide_book(const std::optional<SubjectContext>& context) {
  if (!context) return NoSubjectContext{};
  if (context->book) return *context->book;
  return NoDefaultBook{};
}

std::string assemble_prompt_sections(std::vector<std::string> sections, const JobFlags& jobs,
                                     const std::optional<SubjectContext>& context, bool show_book) {
  // The jobs section goes in before the subject section, and both follow the caller's own
  // sections. The vector is taken by value, so the caller's copy does not grow.
  if (auto section = background_jobs_section(jobs)) sections.push_back(std::move(*section));
  if (auto section = subject_section(context, show_book)) sections.push_back(std::move(*section));
  std::string prompt;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Written between sections only, so a lone section has no separator. The tool mention filter
    // splits the finished prompt at this same constant, so a section's text must not contain it.
    if (i > 0) prompt += kSectionSeparator;
    prompt += sections[i];
  }
  return prompt;
}

std::vector<std::string_view> dispatchable_job_kinds(const JobFlags& jobs) {
  std::vector<std::string_view> kinds;
  if (jobs.research) kinds.push_back("`research`");
  if (jobs.demo) kinds.push_back("`demo`");
  if (jobs.visual) kinds.push_back("`visual`");
  if (jobs.pdf) kinds.push_back("`pdf`");
  return kinds;
}

std::optional<std::string> background_jobs_section(const JobFlags& jobs) {
  const auto kinds = dispatchable_job_kinds(jobs);
  if (kinds.empty()) return std::nullopt;
  // With research and pdf set, the kinds read "`research`, `pdf`" and the plural is "s"; with pdf
  // alone the plural is empty.
  return fill_template(text::background_jobs,
                       {{"kinds", join(kinds, ", ")}, {"plural", kinds.size() > 1 ? "s" : ""}});
}

std::optional<std::string> subject_section(const std::optional<SubjectContext>& context, bool show_book) {
  if (!context) return std::nullopt;
  // A book counts as shown only when the caller asks for it and the context has one, which also
  // guards the dereference below. The view points into the context and is used only within this
  // call.
  const bool book_shown = show_book && context->book;
  const std::string_view book = book_shown ? std::string_view(*context->book) : std::string_view();
  const auto ending = context->general ? (book_shown ? text::subject_general_book : text::subject_general)
                                       : (book_shown ? text::subject_course_book : text::subject_course);
  return fill_template(text::subject,
                       {{"label", context->label}, {"ending", fill_template(ending, {{"book", book}})}});
}

std::string visual_guides_section(bool visual, const GuideBook& book) {
  // The visitor picks the wording at compile time by the alternative's type. The last branch takes
  // the title string, so a new alternative in GuideBook needs a branch of its own before it.
  const std::string book_part = std::visit(
      [](const auto& state) -> std::string {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, NoSubjectContext>)
          return std::string(text::visual_guides_book_builtin);
        else if constexpr (std::is_same_v<State, NoDefaultBook>)
          return std::string(text::visual_guides_book_none);
        else
          return fill_template(text::visual_guides_book_title, {{"title", state}});
      },
      book);
  return fill_template(text::visual_guides,
                       {{"book", book_part},
                        {"fallback", visual ? text::visual_guides_fallback_visual
                                            : text::visual_guides_fallback_mermaid}});
}

std::string general_sources_section(const JobFlags& jobs, const std::optional<std::string>& book_title) {
  const auto knowledge =
      fill_template(text::general_sources_knowledge, {{"research", jobs.research ? text::general_sources_research : ""}});
  const auto textbook = book_title
                            ? fill_template(text::general_sources_textbook_book, {{"title", *book_title}})
                            : std::string(text::general_sources_textbook_none);
  // The setup text serves the visual and the demo job alike: it goes in once when either is
  // available, and not at all when neither is.
  const auto visuals = fill_template(
      text::general_sources_visuals,
      {{"visual", jobs.visual ? text::general_sources_visual_job : ""},
       {"demo", jobs.demo ? text::general_sources_demo_job : ""},
       {"setup", jobs.visual || jobs.demo ? text::general_sources_job_setup : ""}});
  return fill_template(text::general_sources,
                       {{"knowledge", knowledge}, {"textbook", textbook}, {"visuals", visuals}});
}

std::string humanities_sources_section(const JobFlags& jobs, const std::optional<std::string>& book_title) {
  const auto textbook = book_title
                            ? fill_template(text::humanities_sources_textbook_book, {{"title", *book_title}})
                            : std::string(text::humanities_sources_textbook_none);
  // Only the visual flag changes this section; the other job flags have no effect on it.
  const auto visuals = fill_template(text::humanities_sources_visuals,
                                     {{"visual", jobs.visual ? text::humanities_sources_visual_job : ""}});
  return fill_template(text::humanities_sources, {{"textbook", textbook},
                                                  {"visuals", visuals},
                                                  {"attribution", text::humanities_sources_attribution}});
}

std::string splice_between_markers(std::string_view text, std::string_view start, std::string_view end,
                                   std::string_view replacement) {
  // Both searches start at the beginning of the text. With "[" and "]" as markers and "R" as
  // replacement, "x[y]z" becomes "xR]z", while "x]y[z]w" stays as it is, because its first "]"
  // comes before the "[".
  const auto start_at = text.find(start);
  const auto end_at = text.find(end);
  if (start_at == std::string_view::npos || end_at == std::string_view::npos || start_at >= end_at)
    return std::string(text);
  std::string out(text.substr(0, start_at));
  out += replacement;
  out += text.substr(end_at);
  return out;
}

}  // namespace corvanel::agents::prompts
