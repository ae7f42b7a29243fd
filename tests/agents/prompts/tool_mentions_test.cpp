/*
 * Checks the removal of sentences that name, in a backticked span, a tool that is known but not
 * registered. One helper fixes the list of known tools and leaves the registered ones to the test.
 * The expected texts also pin what happens around a removed sentence: a list marker, heading or
 * section left without content goes with it, while fenced code is kept whole.
 */
#include "agents/prompts/tool_mentions.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace corvanel::agents::prompts {
namespace {

// A span counts as a tool name when it is in this list, so `unknown` in the last test is ordinary
// text and stays.
constexpr std::array<std::string_view, 4> kKnown{"quiz", "recall", "openstax_read", "read"};

std::string sent_with(std::string_view prompt, std::vector<std::string> registered) {
  return without_unregistered_tool_sentences(prompt, kKnown, registered);
}

TEST(ToolMentions, SentencesNamingAMissingToolGoAndTheRestStays) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string expected;
  };
  // With quiz as the one registered tool, the other three known names are missing. "Use `quiz`. Or
  // `recall`." therefore keeps its first sentence and loses its second.
  const std::vector<Case> cases{
      {"a sentence in a paragraph", "# A\n\nTeach first. Then check with `read`. \"Not sure\" means teach.",
       "# A\n\nTeach first. \"Not sure\" means teach."},
      {"the last sentence of a paragraph", "# A\n\nTeach first. Read it with `openstax_read`.", "# A\n\nTeach first."},
      {"a list item, marker and all", "# A\n\n- One.\n- Read with `read`.\n- Two.", "# A\n\n- One.\n- Two."},
      {"a sentence of a numbered item", "# A\n\n1. Scope it. Read `openstax_read` first.\n2. Build.",
       "# A\n\n1. Scope it.\n2. Build."},
      {"a paragraph left empty", "# A\n\nOne.\n\nUse `read`.\n\nTwo.", "# A\n\nOne.\n\nTwo."},
      {"a subheading left without a body", "# A\n\nOne.\n\n## Reading\n\nUse `read`.\n\n## Next\n\nTwo.",
       "# A\n\nOne.\n\n## Next\n\nTwo."},
      {"a section left without a body", "# A\n\nOne.\n\n---\n\n# B\n\nUse `read`.\n\n---\n\n# C\n\nTwo.",
       "# A\n\nOne.\n\n---\n\n# C\n\nTwo."},
      {"a sentence after a closing quotation", "# A\n\nSay \"no.\" Use `read` then.", "# A\n\nSay \"no.\""},
      {"a name that is only part of a span stays", "# A\n\nModes: `mode: \"recall\"`. Go.",
       "# A\n\nModes: `mode: \"recall\"`. Go."},
      {"a registered tool stays", "# A\n\nUse `quiz`. Or `recall`.", "# A\n\nUse `quiz`."},
      {"code is never cut", "# A\n\n```\ncall `read` here.\n\nAgain `read`.\n```\n\nUse `read`.",
       "# A\n\n```\ncall `read` here.\n\nAgain `read`.\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_with(c.prompt, {"quiz"}), c.expected) << c.name;
}

TEST(ToolMentions, APromptNamingNoMissingToolComesBackByteForByte) {
  // Odd spacing and blank lines survive untouched when nothing is left out.
  const std::string prompt = "# A\n\n\n\nUse `quiz`.  Twice.\n\n---\n\n# B\n\nAn `unknown` span, a `recall";
  EXPECT_EQ(sent_with(prompt, {"quiz"}), prompt);
  EXPECT_FALSE(names_missing_tool(prompt, kKnown, std::vector<std::string>{"quiz"}));
  // The same word counts here because its span is closed; in the prompt above, the backtick before
  // recall has no partner and names nothing.
  EXPECT_TRUE(names_missing_tool("`recall`", kKnown, std::vector<std::string>{"quiz"}));
}

}  // namespace
}  // namespace corvanel::agents::prompts
