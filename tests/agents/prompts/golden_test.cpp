// The assembled prompts of every mode and kind of session, byte for byte against the files in
// tests/agents/golden/prompts/. After a deliberate change of a text, rewrite them with
// CORVANEL_UPDATE_GOLDEN=1 and read the diff.
#include "agents/prompts/explain_passage.h"
#include "agents/prompts/kinds/practice.h"
#include "agents/prompts/kinds/probing.h"
#include "agents/prompts/kinds/teaching.h"
#include "agents/prompts/review_section.h"
#include "agents/prompts/tool_mentions.h"
#include "agents/prompts/prompt_cases.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvanel::agents::prompts {
namespace {

using namespace testing;

// One prompt to check: the stem of its golden file and a callable that assembles the text. Nothing
// is built while the list is made, so each test calls build() itself, inside its own trace.
struct GoldenCase {
  std::string name;  // <mode>_<kind>
  std::function<std::string()> build;
};

// Four items that take different line forms: p1 has no chain and reads as a lone idea, p2 belongs
// to a chain with a topic, p3 is to be argued, and p4 has left the map. p4 needs no name or
// statement, because the line for an item outside the map shows only its id.
std::vector<ReviewPromptItem> review_items() {
  return {
      {.id = "p1", .name = "Osmosis", .statement = "Water crosses a membrane toward the higher solute concentration."},
      {.id = "p2", .name = "Tonicity", .statement = "A cell swells in a hypotonic solution.",
       .chain = ReviewChain{.topic = "Membrane transport"}},
      {.id = "p3", .name = "Magna Carta", .statement = "Royal power can be bound by written law.", .argue_it = true},
      {.id = "p4", .in_map = false},
  };
}

// Every tool a turn can register, and those a turn of each mode has while neither the attachment
// tools, the OpenStax reader nor the background jobs are wired: the "_sent" files are the prompts
// as such a turn sends them, without the sentences that name a tool it lacks.
constexpr std::array<std::string_view, 25> kEveryTool{
    "probe", "quiz", "recall", "explain", "ask_user_question", "probe_done", "plan_init", "problem", "conclude",
    "open_response", "grade_response", "read", "ls", "find", "grep", "research", "demo", "visual", "pdf",
    "openstax_books", "openstax_toc", "openstax_read", "list_sessions", "list_propositions", "send_to_user"};
// The tools registered in the `_sent` cases, one list for each mode. Every name here also stands
// in kEveryTool; a name that is there but not here counts as a tool the turn lacks.
const std::vector<std::string> kProbeTools{"probe", "ask_user_question", "probe_done"};
const std::vector<std::string> kTeachTools{"quiz", "ask_user_question", "plan_init", "open_response", "grade_response"};
const std::vector<std::string> kPracticeTools{"problem", "conclude", "open_response", "grade_response"};

// Passes kEveryTool as the names to look for and the mode's list as those registered. With
// kProbeTools, `research` is in the first and not in the second, so a sentence naming it is
// dropped, while one naming `probe` stays.
std::string as_sent(const std::string& prompt, const std::vector<std::string>& tools) {
  return without_unregistered_tool_sentences(prompt, kEveryTool, tools);
}

// Both tests below walk this list. Each name must be unique, since it becomes a file name and two
// equal names would share one golden file. A new entry needs its file written in update mode
// before the comparison can pass.
std::vector<GoldenCase> golden_cases() {
  return {
      {"probe_course", [] { return build_probing_prompt(kAllJobs, course("Microbiology", "Microbiology")); }},
      {"probe_general", [] { return build_probing_prompt(kResearchOnly, general("Computer science", std::nullopt)); }},
      {"probe_none", [] { return build_probing_prompt(kNoJobs, std::nullopt); }},
      {"teach_course", [] { return build_teaching_prompt(kAllJobs, course("Microbiology", "Microbiology")); }},
      {"teach_course_nobook",
       [] { return build_teaching_prompt({.research = true, .pdf = true}, course("Physics", std::nullopt)); }},
      {"teach_none", [] { return build_teaching_prompt(kAllJobs, std::nullopt); }},
      {"teach_humanities", [] { return build_teaching_prompt(kAllJobs, humanities("History", "U.S. History")); }},
      {"teach_humanities_nobook",
       [] { return build_teaching_prompt(kNoJobs, humanities("Sociology", std::nullopt, 2)); }},
      {"teach_general", [] { return build_teaching_prompt(kAllJobs, general("Mathematics", "Calculus Volume 1")); }},
      {"teach_general_nobook",
       [] { return build_teaching_prompt(kResearchOnly, general("Other", std::nullopt)); }},
      {"practice_course",
       [] { return build_practice_prompt(kAllJobs, course("Microbiology", "Microbiology"), PracticeStyle::course); }},
      {"practice_argument",
       [] { return build_practice_prompt(kResearchOnly, humanities("Philosophy", std::nullopt), PracticeStyle::argument); }},
      {"practice_general",
       [] { return build_practice_prompt(kNoJobs, general("Languages & linguistics", std::nullopt), PracticeStyle::general); }},
      {"practice_none", [] { return build_practice_prompt(kAllJobs, std::nullopt, PracticeStyle::course); }},
      {"review_map",
       [] {
         // Only two of the four items have an outcome, so this file holds the text of a session
         // still under way, with its progress line.
         const auto items = review_items();
         const std::vector<std::string> outcomes{"[p1] missed, retry owed", "[p2] good"};
         return review_session_section(items, outcomes, false);
       }},
      {"review_general",
       [] {
         // The counterpart of review_map: the general opening is switched on by the last argument,
         // and the empty outcomes leave the progress line out.
         const std::vector<ReviewPromptItem> items{{.id = "g1", .name = "Sourdough", .statement = "Wild yeast leavens bread.",
                                                    .general_learning = true}};
         return review_session_section(items, {}, true);
       }},
      {"explain_teach",
       [] { return explain_passage_section(false, "The membrane is selectively permeable.", "First line.\nSecond line."); }},
      {"explain_practice", [] { return explain_passage_section(true, "Line one\nLine two\nLine three", ""); }},
      {"probe_general_sent",
       [] { return as_sent(build_probing_prompt(kNoJobs, general("Computer science", std::nullopt)), kProbeTools); }},
      {"teach_course_sent",
       [] { return as_sent(build_teaching_prompt(kNoJobs, course("Microbiology", "Microbiology")), kTeachTools); }},
      {"teach_humanities_sent",
       [] { return as_sent(build_teaching_prompt(kNoJobs, humanities("History", std::nullopt)), kTeachTools); }},
      {"teach_general_sent",
       [] { return as_sent(build_teaching_prompt(kNoJobs, general("Mathematics", std::nullopt)), kTeachTools); }},
      {"practice_course_sent",
       [] { return as_sent(build_practice_prompt(kNoJobs, course("Physics", std::nullopt), PracticeStyle::course),
                           kPracticeTools); }},
  };
}

// Maps a case name to its file: "probe_none" becomes prompts/probe_none.txt under the golden
// directory, which the build has to define as a macro.
std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(CORVANEL_AGENTS_GOLDEN_DIR) / "prompts" / (name + ".txt");
}

// Only the exact value "1" turns updating on. With the variable unset, empty, or set to "0" or
// "true", the test compares as usual.
bool updating_golden() {
  const char* value = std::getenv("CORVANEL_UPDATE_GOLDEN");
  // The null test has to come first: getenv returns null for an unset variable, and a string_view
  // must not be built from a null pointer.
  return value && std::string_view(value) == "1";
}

// Where two texts first differ, with a little context, instead of two 40 KB dumps.
std::string first_difference(const std::string& expected, const std::string& actual) {
  // The scan stops at the end of the shorter text, so when one is a prefix of the other this is
  // the shorter size. For "abc" and "abcd" it is 3, and the sizes 3 and 4 in the message explain
  // why.
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  // Without the case for small positions the unsigned subtraction would wrap around. At byte 200
  // the excerpts cover bytes 140 to 259. The start never exceeds the size of either text, so
  // substr cannot throw.
  const auto from = at < 60 ? 0 : at - 60;
  return "first difference at byte " + std::to_string(at) + " (sizes " + std::to_string(expected.size()) + " and " +
         std::to_string(actual.size()) + ")\nexpected: …" + expected.substr(from, 120) + "\nactual:   …" +
         actual.substr(from, 120);
}

TEST(PromptGolden, EveryModeAndKindMatchesItsFile) {
  for (const auto& golden : golden_cases()) {
    // One test runs all cases, so the trace is what puts the case name into a failure message.
    SCOPED_TRACE(golden.name);
    const auto prompt = golden.build();
    const auto path = golden_path(golden.name);
    if (updating_golden()) {
      corvanel::testing::write_file(path, prompt);
      // In update mode nothing is compared, so a pass then says nothing about the texts; only a
      // second run without the variable does.
      continue;
    }
    // ASSERT leaves the whole test function, so the cases after a missing file are not compared in
    // that run. A mismatch below uses EXPECT and lets the loop go on.
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run with CORVANEL_UPDATE_GOLDEN=1";
    const auto expected = corvanel::testing::read_file(path);
    // EXPECT_EQ would print both prompts in full. Comparing inside EXPECT_TRUE leaves the message
    // to first_difference, which runs only when the comparison fails.
    EXPECT_TRUE(prompt == expected) << first_difference(expected, prompt);
  }
}

// No slot marker survives into a prompt, and no section is empty or lacks its heading.
TEST(PromptGolden, EverySectionOpensWithAHeadingAndHasNoSlotLeft) {
  // Needs no golden file and takes no notice of update mode, so it also checks texts that are just
  // being rewritten.
  for (const auto& golden : golden_cases()) {
    SCOPED_TRACE(golden.name);
    const auto prompt = golden.build();
    // None of the inputs above contains double braces, so a hit can only come from a template.
    // Opening and closing braces are searched separately, which also finds half a marker.
    EXPECT_EQ(prompt.find("{{"), std::string::npos);
    EXPECT_EQ(prompt.find("}}"), std::string::npos);
    std::string_view rest = prompt;
    while (true) {
      // Each pass checks the start of one section, then cuts through the next separator. In "#
      // A\n\na\n\n---\n\n# B" the separator is at 6 and 7 bytes long, so 13 bytes go and "# B" is
      // checked next. An empty section would leave the view starting with a separator and fail
      // here.
      EXPECT_TRUE(rest.starts_with("# ")) << rest.substr(0, 80);
      const auto next = rest.find(kSectionSeparator);
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + kSectionSeparator.size());
    }
    EXPECT_FALSE(prompt.ends_with("\n")) << "a text file's closing line feed leaked into the prompt";
  }
}

}  // namespace
}  // namespace corvanel::agents::prompts
