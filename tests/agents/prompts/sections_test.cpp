// The quoted lines of the prompts and the conditions that switch sections on and off.
#include "agents/prompts/fill_template.h"
#include "agents/prompts/kinds/practice.h"
#include "agents/prompts/kinds/probing.h"
#include "agents/prompts/kinds/teaching.h"
#include "agents/prompts/prompt_cases.h"
#include "agents/prompts/sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::agents::prompts {
namespace {

using namespace testing;

bool contains_text(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Moves on by one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
// The tests use it to count line feeds.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The section that starts with this heading line, up to the next separator.
std::string section(const std::string& prompt, std::string_view heading) {
  // The line feed makes the heading match as a whole line. Without it "# Teaching" would also
  // match "# Teaching a college student".
  const std::string opening = std::string(heading) + "\n";
  // The first section has no separator before it, so it is tested at the very start. Any other
  // heading must follow a separator, which keeps a heading quoted inside a section from being
  // taken for a real one.
  std::size_t at = prompt.starts_with(opening) ? 0 : prompt.find(std::string(kSectionSeparator) + opening);
  // An empty result means the section is absent. A section that is found at least contains its
  // heading, so callers can use empty() to test for presence.
  if (at == std::string::npos) return {};
  // A position above zero is that of the separator, which is stepped over so that the result
  // starts at the heading.
  if (at > 0) at += kSectionSeparator.size();
  // Searching from the heading finds the separator that closes this section; the last section has
  // none and runs to the end of the prompt. In "# A\n\na\n\n---\n\n# B\n\nb", asking for "# A"
  // returns bytes 0 to 5, and asking for "# B" returns everything from byte 13.
  const auto end = prompt.find(kSectionSeparator, at);
  return prompt.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One job gives "tool" and two or more give "tools". The names are listed in the fixed order
// research, demo, visual, pdf.
TEST(BackgroundJobs, NamesTheAvailableKindsWithSingularOrPlural) {
  struct Case {
    JobFlags jobs;
    std::string_view opening;
  };
  const std::vector<Case> cases{
      {kResearchOnly, "# Background jobs\n\nThe `research` tool dispatch asynchronous background work: the call "
                      "resolves immediately with an acknowledgment, your turn continues, and the result arrives later "
                      "as a new message.\n\n"},
      {kAllJobs, "# Background jobs\n\nThe `research`, `demo`, `visual`, `pdf` tools dispatch asynchronous"},
      {{.demo = true, .pdf = true}, "# Background jobs\n\nThe `demo`, `pdf` tools dispatch"},
      {{.visual = true}, "# Background jobs\n\nThe `visual` tool dispatch"},
  };
  for (const auto& c : cases) {
    const auto text = background_jobs_section(c.jobs);
    // The section is optional. ASSERT stops here if it is absent, because the next lines
    // dereference it.
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(c.opening)) << *text;
    EXPECT_TRUE(contains_text(*text, "NEVER fabricate its result"));
  }
  // With no jobs there is no section at all, not even a heading.
  EXPECT_FALSE(background_jobs_section(kNoJobs));
  // The names already carry their backticks, so they can be joined into the sentence as they are.
  EXPECT_EQ(dispatchable_job_kinds(kAllJobs),
            (std::vector<std::string_view>{"`research`", "`demo`", "`visual`", "`pdf`"}));
}

// Two independent conditions: the general flag selects the wording, and the book is named only
// when the context has one and the caller asks for it.
TEST(SubjectSection, LineByKindAndWhetherTheBookIsShown) {
  struct Case {
    SubjectContext context;
    bool show_book;
    std::string_view line;
  };
  const std::vector<Case> cases{
      {course("Biology", std::nullopt), true, "This session's subject is Biology."},
      {course("Biology", "Biology 2e"), false, "This session's subject is Biology."},
      {course("Biology", "Biology 2e"), true, "This session's subject is Biology; default OpenStax book: Biology 2e."},
      {general("Mathematics", std::nullopt), true,
       "This session's subject is Mathematics, learned for its own sake (no course)."},
      {general("Mathematics", "Calculus"), false,
       "This session's subject is Mathematics, learned for its own sake (no course)."},
      {general("Mathematics", "Calculus"), true,
       "This session's subject is Mathematics, learned for its own sake (no course); OpenStax book on hand: "
       "Calculus."},
      // Stored texts go in unchanged.
      {course("Arts & music", "{{label}}"), true,
       "This session's subject is Arts & music; default OpenStax book: {{label}}."},
  };
  for (const auto& c : cases) {
    // The view is copied into a string because a literal and a string_view cannot be added
    // together.
    EXPECT_EQ(subject_section(c.context, c.show_book), "# This session's subject\n\n" + std::string(c.line));
  }
  // Without a context there is no section, even when the book is asked for.
  EXPECT_FALSE(subject_section(std::nullopt, true));
}

TEST(AssemblePromptSections, JoinsWithTheSeparatorAndAppendsJobsThenSubject) {
  // Many checks in these tests write the separator out by hand, so its value is fixed here;
  // changing it means changing those fragments too.
  EXPECT_EQ(kSectionSeparator, "\n\n---\n\n");
  // With neither jobs nor a subject only the given sections are joined, and no separator is left
  // hanging at the end.
  EXPECT_EQ(assemble_prompt_sections({"# A\n\na", "# B"}, kNoJobs, std::nullopt, true), "# A\n\na\n\n---\n\n# B");
  // Both optional sections go after the given ones, and the subject is always last. Other checks
  // rely on that when they look at how a prompt ends.
  const auto prompt = assemble_prompt_sections({"# A"}, kResearchOnly, course("Physics", "Physics"), true);
  EXPECT_TRUE(prompt.starts_with("# A\n\n---\n\n# Background jobs\n\n"));
  EXPECT_TRUE(prompt.ends_with("\n\n---\n\n# This session's subject\n\nThis session's subject is Physics; default "
                               "OpenStax book: Physics."));
}

// Which optional sections each builder includes.
TEST(PromptSections, SwitchOnAndOffByJobsAndSubject) {
  const std::optional<SubjectContext> none;
  // The second loop picks entries by index, so 0, 1 and 4 must stay prompts built without a
  // subject. Append new entries at the end, or adjust those indices.
  const std::vector<std::string> prompts_without{
      build_probing_prompt(kNoJobs, none),
      build_teaching_prompt(kNoJobs, none),
      build_teaching_prompt(kNoJobs, humanities("History", std::nullopt)),
      build_teaching_prompt(kNoJobs, general("Other", std::nullopt)),
      build_practice_prompt(kNoJobs, none, PracticeStyle::course),
      build_practice_prompt(kNoJobs, none, PracticeStyle::general),
  };
  for (const auto& prompt : prompts_without) {
    EXPECT_FALSE(contains_text(prompt, "# Background jobs"));
  }
  // No subject means no subject section, in probing, teaching and practice alike. Entries 2 and 3
  // are left out because they do have a subject.
  for (const auto& prompt : {prompts_without[0], prompts_without[1], prompts_without[4]}) {
    EXPECT_FALSE(contains_text(prompt, "# This session's subject"));
  }
  for (const auto& prompt : {build_probing_prompt(kAllJobs, none), build_teaching_prompt(kAllJobs, none),
                             build_practice_prompt(kAllJobs, none, PracticeStyle::argument)}) {
    // The separator is part of the search, so the words must open a section of their own and not
    // merely occur in another one.
    EXPECT_TRUE(contains_text(prompt, "\n\n---\n\n# Background jobs\n\nThe `research`, `demo`, `visual`, `pdf` tools dispatch"));
  }
}

// Only the general flag matters here. A course, a humanities subject and a missing subject all get
// five questions and no extra section.
TEST(ProbingPrompt, GeneralSubjectGetsItsSectionAndTheSmallerBudget) {
  struct Case {
    std::optional<SubjectContext> context;
    bool general_section;
    std::string_view budget;
  };
  // The space after each digit is part of the fragment, so "4 " cannot match a longer number that
  // starts with 4.
  const std::vector<Case> cases{
      {general("Other", std::nullopt), true, "# Question budget\n\nThe whole probe gets at most 4 "},
      {course("Chemistry", "Chemistry 2e"), false, "# Question budget\n\nThe whole probe gets at most 5 "},
      {humanities("Law", std::nullopt, 2), false, "# Question budget\n\nThe whole probe gets at most 5 "},
      {std::nullopt, false, "# Question budget\n\nThe whole probe gets at most 5 "},
  };
  for (const auto& c : cases) {
    const auto prompt = build_probing_prompt(kNoJobs, c.context);
    // Comparing with the expected flag checks both directions: the section is there for a general
    // subject and absent for the others.
    EXPECT_EQ(contains_text(prompt, "\n\n---\n\n# Probing general learning\n\n"), c.general_section);
    EXPECT_TRUE(contains_text(prompt, c.budget));
    // The sentence says "above", so it holds only while the budget section comes after "#
    // Probing". The next test fixes that order.
    EXPECT_TRUE(contains_text(section(prompt, "# Question budget"), "This budget outranks the bracketing rules above."));
    // The bracketing rule opens high in both; for a course because the school-level basics are
    // held, otherwise with no assumption about schooling.
    const auto probing = section(prompt, "# Probing");
    EXPECT_TRUE(contains_text(probing, "Open high, not at the basics"));
    // Exactly one of the two wordings may appear: EXPECT_NE demands the school-level one when the
    // subject is not general, and the check below demands the other when it is.
    EXPECT_NE(contains_text(probing, "almost always holds the school-level basics"), c.general_section);
    EXPECT_EQ(contains_text(probing, "assume no schooling either way"), c.general_section);
  }
  // The function gives the same limits that the texts above state, so the number and the wording
  // must change together.
  EXPECT_EQ(probe_question_budget(general("Other", std::nullopt)), 4u);
  EXPECT_EQ(probe_question_budget(std::nullopt), 5u);
}

// Lists every heading expected in a probing prompt for general learning. The search allows other
// sections in between, so it proves the order and the presence of these but not that there are no
// more.
TEST(ProbingPrompt, DoctrineThenProbeSectionsInOrder) {
  const auto prompt = build_probing_prompt(kNoJobs, general("Other", std::nullopt));
  std::vector<std::string_view> headings{"# What you are",     "# Voice",           "# Accuracy",
                                         "# The thinking field", "# Question craft",  "# Reading confidence",
                                         "# The learner's files", "# Formatting",     "# Notation",
                                         "# Probing",           "# Probing general learning", "# Question budget",
                                         "# This session's subject"};
  std::size_t at = 0;
  for (auto heading : headings) {
    // Each search starts behind the previous hit, so a heading that comes too early is not found.
    // The line feed keeps "# Probing" from matching "# Probing general learning".
    const auto found = prompt.find(std::string(heading) + "\n", at);
    // Must stop the test: npos + 1 wraps to 0, and the next search would start again from the top
    // and accept any order.
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
}

// Discipline groups 1 and 2 get the humanities variant. Group 0, group 3 and a missing subject all
// get the course variant.
TEST(TeachingPrompt, VariantBySubject) {
  EXPECT_EQ(teaching_variant(std::nullopt), TeachingVariant::course);
  EXPECT_EQ(teaching_variant(course("Physics", std::nullopt)), TeachingVariant::course);
  EXPECT_EQ(teaching_variant(humanities("History", std::nullopt, 1)), TeachingVariant::humanities);
  EXPECT_EQ(teaching_variant(humanities("Economics", std::nullopt, 2)), TeachingVariant::humanities);
  EXPECT_EQ(teaching_variant(humanities("Other", std::nullopt, 3)), TeachingVariant::course);
  // General learning wins over the group.
  EXPECT_EQ(teaching_variant(general("History", std::nullopt)), TeachingVariant::general);
}

// Three states give three texts: no subject at all uses the built-in microbiology defaults, a
// subject without a book asks for one to be picked, and a subject with a book names it.
TEST(TeachingPrompt, WithoutSubjectNamesTheFirstSubjectAndTheBuiltInBook) {
  const auto prompt = build_teaching_prompt(kNoJobs, std::nullopt);
  EXPECT_TRUE(contains_text(prompt, "The learner is a college student (first subject: microbiology)."));
  EXPECT_TRUE(contains_text(prompt, "(default book: Microbiology)"));

  // A subject without a book must not fall back on the microbiology text: a physics learner would
  // otherwise be sent to the wrong book.
  const auto physics = build_teaching_prompt(kNoJobs, course("Physics", std::nullopt));
  EXPECT_FALSE(contains_text(physics, "(first subject: microbiology)"));
  EXPECT_TRUE(contains_text(physics, "The learner is a college student."));
  EXPECT_TRUE(contains_text(physics, "(this session has no default book: pick the fitting one with `openstax_books` and pass "
                           "its id to every OpenStax call)"));

  const auto biology = build_teaching_prompt(kNoJobs, course("Biology", "Biology 2e"));
  EXPECT_TRUE(contains_text(biology, "(default book: Biology 2e)"));
}

// Jobs are switched on so that the order can be followed to the end, where the jobs come before
// the subject.
TEST(TeachingPrompt, CourseSectionsInOrder) {
  const auto prompt = build_teaching_prompt(kAllJobs, course("Biology", "Biology 2e"));
  std::vector<std::string_view> headings{"# Notation", "# The method", "# Planning", "# Teaching a college student",
                                         "# Teaching", "# Predictions", "# Checks", "# Repair",
                                         "# Visual guides and grounding", "# Figures", "# Background jobs",
                                         "# This session's subject"};
  std::size_t at = 0;
  for (auto heading : headings) {
    // Stricter than the search in the probing test: the separator must come directly before the
    // heading. A heading that opened the prompt would not be found this way, so the list starts
    // further down, at "# Notation".
    const auto found = prompt.find(std::string(kSectionSeparator) + std::string(heading) + "\n", at);
    ASSERT_NE(found, std::string::npos) << heading;
    // One step past the start of the hit is enough, because the next heading needs a separator of
    // its own further on.
    at = found + 1;
  }
}

// The book argument has three forms: no subject context, a subject without a default book, and a
// title. The flag says whether the `visual` job can be used.
TEST(VisualGuides, BookPartAndFigureFallback) {
  const auto with_visual = visual_guides_section(true, NoSubjectContext{});
  EXPECT_TRUE(with_visual.starts_with("# Visual guides and grounding\n\n"));
  EXPECT_TRUE(contains_text(with_visual, "(default book: Microbiology)"));
  EXPECT_TRUE(contains_text(with_visual, "dispatch the `visual` job"));
  // The two ways of drawing exclude each other: with the job the text does not mention Mermaid,
  // and without it the text does not mention the job, so the prompt never points to a tool the
  // turn lacks.
  EXPECT_FALSE(contains_text(with_visual, "Mermaid"));
  EXPECT_TRUE(contains_text(with_visual, "NAME THE CHAPTER"));

  const auto without = visual_guides_section(false, std::string("Biology 2e"));
  EXPECT_TRUE(contains_text(without, "(default book: Biology 2e)"));
  EXPECT_FALSE(contains_text(without, "`visual` job"));
  EXPECT_TRUE(contains_text(without, "Mermaid diagram"));
  EXPECT_TRUE(contains_text(without, "no fitting figure is available"));

  EXPECT_TRUE(contains_text(visual_guides_section(false, NoDefaultBook{}), "(this session has no default book: pick"));
  // guide_book keeps "no subject" and "subject without a book" apart. Merging them would give
  // every subject without a book the built-in Microbiology default.
  EXPECT_TRUE(std::holds_alternative<NoSubjectContext>(guide_book(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<NoDefaultBook>(guide_book(course("Physics", std::nullopt))));
  EXPECT_EQ(std::get<std::string>(guide_book(course("Physics", "College Physics"))), "College Physics");
}

// Starts from the bare section, with no jobs and no book, and then adds one condition after
// another to see which words each brings.
TEST(GeneralSources, LinesByJobsAndBook) {
  const auto plain = general_sources_section(kNoJobs, std::nullopt);
  EXPECT_TRUE(plain.starts_with("# Sources and visuals\n\n- "));
  EXPECT_EQ(count(plain, "\n"), 4u);  // the heading's blank line, then three lines joined with "\n"
  EXPECT_TRUE(contains_text(plain, "A doubt you cannot resolve is said aloud and revisited before the session ends.\n"));
  EXPECT_FALSE(contains_text(plain, "`research`"));
  // The end is checked because sentences about jobs are appended to this last line; without jobs
  // it stops after the Mermaid sentence.
  EXPECT_TRUE(plain.ends_with(
      "\n- Visuals only when they help, never by quota: a Mermaid diagram for a flow, a process, a taxonomy, a "
      "comparison, or how parts relate."));

  // With only research on, the tool is named in the text, and the book has a line of its own
  // between two line feeds.
  const auto booked = general_sources_section(kResearchOnly, std::string("Calculus Volume 1"));
  EXPECT_TRUE(contains_text(booked, "`research`"));
  EXPECT_TRUE(contains_text(booked, "\n- Textbooks are optional. This session has an OpenStax book, Calculus Volume 1: use it "
                          "where it genuinely helps, and name the chapter when you draw on it.\n"));

  struct Case {
    JobFlags jobs;
    // A string and not a view as in the other tables, because the tails are put together from
    // parts and have to own their text.
    std::string tail;
  };
  // These fragments start with a space because they continue the line on visuals; they are not
  // list entries of their own.
  const std::string_view visual =
      " The `visual` job for an exact picture where a wrong coordinate would state something false — geometry, a "
      "plot, a map.";
  const std::string_view demo = " The `demo` job when the idea is something that changes — then teach with it, "
                                "naming its controls.";
  const std::string_view setup = " Before any job, set the idea up in prose.";
  // The visual sentence comes before the demo one whatever the order of the flags. The advice to
  // set the idea up in prose comes last, and only with one of these two jobs: research and pdf add
  // nothing here, so the line ends with "how parts relate."
  const std::vector<Case> cases{
      {{.visual = true}, std::string(visual) + std::string(setup)},
      {{.demo = true}, std::string(demo) + std::string(setup)},
      {{.demo = true, .visual = true}, std::string(visual) + std::string(demo) + std::string(setup)},
      {{.research = true, .pdf = true}, "how parts relate."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(general_sources_section(c.jobs, std::nullopt).ends_with(c.tail)) << c.tail;
  }
}

// The same section for humanities subjects, first with everything available and then with nothing,
// so that each optional part is seen both present and absent.
TEST(HumanitiesSources, TextbookVisualsAndAttribution) {
  const auto booked = humanities_sources_section(kAllJobs, std::string("World History Volume 2"));
  EXPECT_TRUE(booked.starts_with("# Sources, visuals and attribution\n\n- Textbook: this session's default OpenStax "
                                 "book is World History Volume 2"));
  EXPECT_TRUE(contains_text(booked, " For an exact picture — a map with real places, a chart of real figures — dispatch the "
                          "`visual` job with a self-contained brief and keep lecturing."));
  EXPECT_TRUE(contains_text(booked, "When none helps, use none"));
  EXPECT_TRUE(contains_text(booked, "\n- Attribute every claim"));

  const auto plain = humanities_sources_section(kNoJobs, std::nullopt);
  EXPECT_FALSE(contains_text(plain, "`visual` job"));
  EXPECT_TRUE(contains_text(plain, "no default book"));
  // Four line feeds: two after the heading and two joining the three list lines. A missing book or
  // job changes a line but does not remove it or leave a blank one.
  EXPECT_EQ(count(plain, "\n"), 4u);
}

// Compares the two "# Teaching" sections to show that the humanities one differs in a single
// subsection, while the text before and after it stays shared.
TEST(HumanitiesTeaching, ArgumentCardTakesTheMiniLecturesPlace) {
  // Both prompts are built without jobs and without a book, so the subject is the only difference
  // between them.
  const auto course_prompt = build_teaching_prompt(kNoJobs, course("Biology", std::nullopt));
  const auto humanities_prompt = build_teaching_prompt(kNoJobs, humanities("History", std::nullopt));
  const auto course_teaching = section(course_prompt, "# Teaching");
  const auto humanities_teaching = section(humanities_prompt, "# Teaching");
  // ASSERT, because the position of this subsection is used below to cut the text. If it were
  // missing, the first cut would return the whole section and the comparisons would say nothing
  // useful.
  ASSERT_TRUE(contains_text(course_teaching, "## The mini-lecture\n"));
  EXPECT_FALSE(contains_text(humanities_teaching, "## The mini-lecture"));
  ASSERT_TRUE(contains_text(humanities_teaching, "## The argument card\n"));

  const auto before = course_teaching.substr(0, course_teaching.find("## The mini-lecture\n"));
  // From here to the end the text is common again. Only what lies between the two headings, the
  // mini-lecture itself, may be replaced.
  const auto after = course_teaching.substr(course_teaching.find("## Who speaks first\n"));
  // Start and end must match byte for byte, so an edit to the shared text that reaches only one of
  // the variants fails here.
  EXPECT_TRUE(humanities_teaching.starts_with(before));
  EXPECT_TRUE(humanities_teaching.ends_with(after));
  // The card closes with a blank line before the next subsection.
  EXPECT_TRUE(contains_text(humanities_teaching, ".\n\n## Who speaks first\n"));

  EXPECT_TRUE(contains_text(humanities_prompt, "\n\n---\n\n# Teaching a college course in the humanities or social sciences\n"));
  EXPECT_TRUE(contains_text(humanities_prompt, "\n\n---\n\n# Positions and reasoning\n"));
  EXPECT_TRUE(contains_text(humanities_prompt, "argument-card mini-lecture, so cut the cards at questions that an argument answers"));
  // The humanities prompt has its own section on sources in place of the visual guides; having
  // both would give two sets of instructions on books and pictures.
  EXPECT_FALSE(contains_text(humanities_prompt, "# Visual guides and grounding"));
  EXPECT_TRUE(contains_text(humanities_prompt, "\n\n---\n\n# Sources, visuals and attribution\n"));
}

// General learning goes step by step where a course goes card by card, so the shared sections have
// to change their wording and the card sections have to disappear.
TEST(GeneralTeaching, StepFormOfTheMethodAndPlanning) {
  const auto prompt = build_teaching_prompt(kNoJobs, general("Other", std::nullopt));
  // Looks only inside this section, so the same words elsewhere in the prompt can neither satisfy
  // nor break the checks.
  const auto method = section(prompt, "# The method");
  EXPECT_TRUE(contains_text(method, "each step's prediction and check"));
  EXPECT_FALSE(contains_text(method, "a card's prediction and checks"));
  EXPECT_TRUE(contains_text(method, "Each reasoning step is taught on its own and verified before anything is built on it"));
  EXPECT_FALSE(contains_text(method, "mini-lecture's paragraphs"));
  const auto planning = section(prompt, "# Planning");
  EXPECT_TRUE(contains_text(planning, "Nodes are landmarks on the path"));
  EXPECT_TRUE(contains_text(planning, "On acceptance, begin with the first step's prediction."));
  // Sections that must be present; section() returns an empty string for a missing one.
  for (std::string_view heading : {"# Who you are teaching", "# Teaching one step at a time", "# Sources and visuals",
                                   "# Figures"}) {
    EXPECT_FALSE(section(prompt, heading).empty()) << heading;
  }
  // Sections of the course variant that must not appear. The match is on whole heading lines, so a
  // longer heading that begins the same way does not count.
  for (std::string_view heading : {"# Teaching a college student", "# Predictions", "# Checks", "# Repair",
                                   "# Visual guides and grounding"}) {
    EXPECT_TRUE(section(prompt, heading).empty()) << heading;
  }

  // Without a subject the course variant applies. Finding the card wording here shows that its
  // absence above comes from the variant and not from a changed phrase.
  const auto course_method = section(build_teaching_prompt(kNoJobs, std::nullopt), "# The method");
  EXPECT_TRUE(contains_text(course_method, "a card's prediction and checks"));
  EXPECT_TRUE(contains_text(course_method, "mini-lecture's paragraphs"));
}

// The context does have a book, so its absence is the builder's doing. The title is searched for
// in the whole prompt, not only in the subject line, and for every style.
TEST(PracticePrompt, SubjectLineNeverNamesABook) {
  for (auto style : {PracticeStyle::course, PracticeStyle::argument, PracticeStyle::general}) {
    const auto prompt = build_practice_prompt(kNoJobs, course("Biology", "Biology 2e"), style);
    EXPECT_TRUE(prompt.ends_with("\n\n---\n\n# This session's subject\n\nThis session's subject is Biology."));
    EXPECT_FALSE(contains_text(prompt, "Biology 2e"));
  }
}

// The flags say which sections a style brings: general has its own description of the learner,
// course and argument share the college one, and argument adds a section on top.
TEST(PracticePrompt, SectionsByStyle) {
  struct Case {
    PracticeStyle style;
    bool general;
    bool argument;
  };
  for (const auto& c : std::vector<Case>{{PracticeStyle::course, false, false},
                                         {PracticeStyle::argument, false, true},
                                         {PracticeStyle::general, true, false}}) {
    // The subject is a general one in every case, yet the course style still yields the college
    // sections. It is the style and not the subject that selects them.
    const auto prompt = build_practice_prompt(kNoJobs, general("Other", std::nullopt), c.style);
    EXPECT_TRUE(prompt.starts_with("# What you are\n\nYou run practice."));
    EXPECT_TRUE(contains_text(prompt, "NO problem is ever posed as chat prose"));
    EXPECT_FALSE(contains_text(prompt, "# Question craft"));
    // The line feed is needed: without it the search would also hit "# Reading confidence on
    // submissions", which must be present.
    EXPECT_FALSE(contains_text(prompt, "# Reading confidence\n"));
    EXPECT_TRUE(contains_text(prompt, "\n\n---\n\n# Reading confidence on submissions\n"));
    EXPECT_EQ(contains_text(prompt, "\n\n---\n\n# Who you are practising with\n"), c.general);
    EXPECT_EQ(contains_text(prompt, "\n\n---\n\n# Practising with a college student\n"), !c.general);
    EXPECT_EQ(contains_text(prompt, "\n\n---\n\n# Practising argument and interpretation\n"), c.argument);
    const auto doctrine = section(prompt, "# Practice doctrine");
    EXPECT_EQ(contains_text(doctrine, "not a test"), c.general);
    EXPECT_EQ(contains_text(doctrine, "not an exam"), !c.general);
    // The general doctrine may not speak of exams at all. The fragment would also match "
    // example", so that word cannot appear there either.
    EXPECT_EQ(contains_text(doctrine, " exam"), !c.general);
  }
  // The learner line depends on the subject as it does in teaching: microbiology is named only
  // when there is no subject.
  EXPECT_TRUE(contains_text(build_practice_prompt(kNoJobs, std::nullopt, PracticeStyle::course),
                  "The learner is a college student (first subject: microbiology)."));
  EXPECT_TRUE(contains_text(build_practice_prompt(kNoJobs, course("Physics", std::nullopt), PracticeStyle::course),
                  "The learner is a college student."));
}

// The start marker and the text up to the end marker are replaced, and the end marker itself
// stays: "a[S]b[E]c" becomes "aX[E]c". If either marker is missing, or the end comes first, the
// text is returned unchanged.
TEST(SpliceBetweenMarkers, ReplacesOnlyWhenBothMarkersAreInOrder) {
  struct Case {
    std::string_view text, start, end, replacement, expected;
  };
  // Only the first hit of each marker is looked at. In the last case the first [E] is at 1 and the
  // first [S] at 5, so nothing is replaced although another [E] follows.
  const std::vector<Case> cases{
      {"a[S]b[E]c", "[S]", "[E]", "X", "aX[E]c"},
      {"a[E]b[S]c", "[S]", "[E]", "X", "a[E]b[S]c"},
      {"a[S]b", "[S]", "[E]", "X", "a[S]b"},
      {"a[E]b", "[S]", "[E]", "X", "a[E]b"},
      // The first occurrence of each marker counts.
      {"[S]1[E]2[S]3[E]", "[S]", "[E]", "", "[E]2[S]3[E]"},
      {"x[E]y[S]z[E]", "[S]", "[E]", "X", "x[E]y[S]z[E]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splice_between_markers(c.text, c.start, c.end, c.replacement), c.expected) << c.text;
  }
}

// Values are inserted in a single pass, so a stored text that happens to contain braces reaches
// the prompt as it is.
TEST(FillTemplate, InsertsValuesWithoutRescanningThem) {
  // The value of x looks like the slot y, which is also defined, and still is not filled; only the
  // slot written in the template becomes 2.
  EXPECT_EQ(fill_template("a {{x}} b {{y}}", {{"x", "{{y}}"}, {"y", "2"}}), "a {{y}} b 2");
  EXPECT_EQ(fill_template("{{x}}{{x}}", {{"x", "1"}}), "11");
  // A slot without a value and an opening without a closing are kept as text, not removed or
  // reported. A forgotten value thus stays visible, and the golden tests search for such
  // leftovers.
  EXPECT_EQ(fill_template("keep {{unknown}} and {{", {{"x", "1"}}), "keep {{unknown}} and {{");
  EXPECT_EQ(fill_template("", {}), "");
}

}  // namespace
}  // namespace corvanel::agents::prompts
