/*
 * Checks the repair of text in which line breaks and tabs arrived as a backslash and a letter, and
 * the choice of tool-call fields that get this repair. The string repair returns nullopt when
 * there is nothing to change, and it leaves math, code and LaTeX commands as they are. The list of
 * kept commands is compared with KaTeX itself through a Node peer when that is installed. The last
 * test passes whole argument objects through the field selection, which edits them in place and
 * reports whether something changed.
 */
#include "agents/prose/field_repair.h"

#include "support/node_peer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::agents::prose {
namespace {

Json j(const char* text) { return Json::parse(text); }

// In a raw literal \n is a backslash and an n, while in an ordinary literal it is a real line
// break. The rows mix both forms, so look at the kind of literal before changing one.
TEST(RepairLiteralEscapes, RepairsOnlyEscapesOutsideMathCodeAndCommands) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A command name is the whole run of letters after the backslash: "nablax" is not on the list,
  // so \nablax becomes a line break and "ablax", and \today becomes a space and "oday". The pair
  // \r\n gives one line break. An opening backtick, $$ or \( that is not closed protects nothing
  // after it.
  for (const auto& [in, out] : std::vector<Case>{
           {R"(First.\n\nSecond.)", "First.\n\nSecond."},
           // A real line break anywhere: the text counts as correctly escaped.
           {"First.\\n\\nSecond.\nThird", std::nullopt},
           {"No backslash at all.", std::nullopt},
           {R"(Gradient $\nabla f\n$ here.\nNext)", "Gradient $\\nabla f\\n$ here.\nNext"},
           {R"(\nabla \neq \theta \times \text{x} \nvdash \ntriangleleft \textdollar \tealA)", std::nullopt},
           {R"(a \nablax b)", "a \nablax b"},
           {R"(col\tvalue)", "col value"},
           {R"(\today)", " oday"},
           {R"(line\r\nnext \rho)", "line\nnext \\rho"},
           {R"(keep \\n this)", std::nullopt},
           {R"(price \$5\n)", "price \\$5\n"},
           {R"(code `a\nb` then\n)", "code `a\\nb` then\n"},
           {R"(code ``a\nb`` then\n)", "code ``a\\nb`` then\n"},
           {R"(fence ```\n)", "fence ```\n"},
           {R"(open `code\n)", "open `code\n"},
           {R"(display $$x\ny$$ then\n)", "display $$x\\ny$$ then\n"},
           {R"(unclosed $$x\n)", "unclosed $$x\n"},
           {R"(inline \(a\nb\) and \[c\td\]\n)", "inline \\(a\\nb\\) and \\[c\\td\\]\n"},
           {R"(unclosed \(a\nb)", "unclosed \\(a\nb"},
           // $5 and $6: the second dollar is followed by a digit, so no math span opens.
           {R"(costs $5 or $6\nthen)", "costs $5 or $6\nthen"},
           {R"(a $ b\n)", "a $ b\n"},
           {R"(end $)", std::nullopt},
           {R"($x$\n)", "$x$\n"},
           {R"($a \$ b$\n)", "$a \\$ b$\n"},
           {R"(\ )", std::nullopt},
           {R"(trailing \)", std::nullopt},
           {"caf\xC3\xA9 $\xC3\xA9\\n$\\n", "caf\xC3\xA9 $\xC3\xA9\\n$\n"},
           // A dollar followed by a no-break space opens nothing.
           {"a $\xC2\xA0" R"(b\n$)", "a $\xC2\xA0" "b\n$"},
       }) {
    EXPECT_EQ(repair_literal_escapes(in), out) << in;
  }
}

TEST(KeptLatexCommands, CoverEveryKatexCommandOfNAndT) {
  auto list = kept_latex_commands();
  // Sorting alone would accept equal neighbours, so the next check looks for duplicates; it can
  // find them because equal names stand side by side in a sorted list.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
  for (auto name : list) EXPECT_TRUE(name.starts_with("n") || name.starts_with("t")) << name;
  // LaTeX commands KaTeX lacks are kept all the same.
  for (const char* name : {"noindent", "nonumber", "textsubscript", "textsuperscript", "nu", "to", "ne", "ni"}) {
    EXPECT_TRUE(is_kept_latex_command(name)) << name;
  }
  // The match is exact and depends on case: one extra letter or a capital N makes it an ordinary
  // word.
  EXPECT_FALSE(is_kept_latex_command("nablax"));
  EXPECT_FALSE(is_kept_latex_command("Nabla"));

  // The checks above need no Node packages. They come first so that they still run where the
  // comparison with KaTeX is skipped.
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("tests/peers/node_modules missing (scripts/deps installs it)");
  std::string failure;
  auto katex = corvanel::testing::run_node_peer("katex_commands.mjs", Json{{"initials", "nt"}}, &failure);
  ASSERT_TRUE(katex) << failure;
  const auto& commands = (*katex)["commands"];
  // A peer that returned an empty or very short list would let the loop below pass without proving
  // much, hence this lower bound.
  ASSERT_GT(commands.size(), 100u) << katex->dump();
  for (const auto& command : commands) {
    const auto& name = command.get_ref<const std::string&>();
    EXPECT_TRUE(is_kept_latex_command(name)) << "KaTeX " << (*katex)["version"] << " knows \\" << name;
    // Written after a backslash in prose, it stays a command.
    EXPECT_EQ(repair_literal_escapes("see \\" + name + " here\\n"), "see \\" + name + " here\n") << name;
  }
}

TEST(ProseFieldsOfToolCall, RepairsTheProseFieldsOfEachTool) {
  struct Case {
    const char* tool;
    const char* in;
    const char* out;
  };
  // These raw literals hold JSON, so \\n parses to a backslash and an n, and \n to a real line
  // break. In the quiz row the label, description and value of an option are repaired, but its
  // "other" key, nodeId and an option that is a bare string are not. In the ask_user_question row,
  // options is an object instead of an array and is left alone.
  for (const auto& c : std::vector<Case>{
           {"quiz",
            R"({"question":"a\\nb","options":[{"label":"x\\ty","description":"d\\nd","value":"v\\nv","other":"o\\no"},"s\\ns"],"correctAnswer":["p\\nq",1],"explanation":"e\\nx","details":"d\\nd","nodeId":"n\\nn"})",
            R"({"question":"a\nb","options":[{"label":"x y","description":"d\nd","value":"v\nv","other":"o\\no"},"s\\ns"],"correctAnswer":["p\nq",1],"explanation":"e\nx","details":"d\nd","nodeId":"n\\nn"})"},
           {"ask_user_question", R"({"question":"a\\nb","options":{"label":"x\\ny"}})", R"({"question":"a\nb","options":{"label":"x\\ny"}})"},
           {"problem", R"({"statement":"s\\ns","modelSolution":"m\\nm","hint":"h\\nh"})", R"({"statement":"s\ns","modelSolution":"m\nm","hint":"h\\nh"})"},
           {"conclude", R"({"verdict":"v\\nv"})", R"({"verdict":"v\nv"})"},
           {"plan_init", R"({"mermaid":"graph TD\\na[A]"})", R"({"mermaid":"graph TD\na[A]"})"},
           {"send_to_user", R"({"message":"m\\nm"})", R"({"message":"m\nm"})"},
           {"open_response", R"({"prompt":"p\\np","modelAnswer":"a\\na","rubric":["r\\nr"]})", R"({"prompt":"p\np","modelAnswer":"a\na","rubric":["r\\nr"]})"},
           {"grade_response", R"({"summary":"s\\ns","criteria":[{"feedback":"f\\nf","name":"n\\nn"}]})", R"({"summary":"s\ns","criteria":[{"feedback":"f\nf","name":"n\\nn"}]})"},
           {"probe_done", R"({"assessment":{"summary":"s\\ns","strands":[{"strand":"a\\tb","assessment":"c\\nd"}]}})",
            R"({"assessment":{"summary":"s\ns","strands":[{"strand":"a b","assessment":"c\nd"}]}})"},
           {"probe_done", R"({"assessment":{"summary":"s\\ns","strands":["a\\nb"]}})", R"({"assessment":{"summary":"s\ns","strands":["a\\nb"]}})"},
       }) {
    Json arguments = j(c.in);
    EXPECT_TRUE(prose_fields_of_tool_call(c.tool, arguments)) << c.tool;
    // Comparing the whole object also catches a change to a field that should have been left
    // alone.
    EXPECT_EQ(arguments, j(c.out)) << c.tool;
  }
  // Nothing to repair: other shapes, other tools (names are exact), texts with a real line break.
  for (const auto& [tool, in] : std::vector<std::pair<const char*, const char*>>{
           {"probe_done", R"({"assessment":"s\\ns"})"},
           {"read", R"({"message":"m\\nm"})"},
           {"Send_to_user", R"({"message":"m\\nm"})"},
           {"send_to_user", R"({"message":"m\\nm\nreal break"})"},
           {"send_to_user", R"(["m\\nm"])"},
       }) {
    Json arguments = j(in);
    EXPECT_FALSE(prose_fields_of_tool_call(tool, arguments)) << tool << " " << in;
    // A false result must also mean that the arguments were not touched.
    EXPECT_EQ(arguments, j(in)) << tool;
  }
  // An array in a prose field is repaired element by element: the text changes and the 2 stays.
  // The key x is no prose field of this tool, so its backslash survives.
  Json arguments = j(R"({"message":["m\\nm", 2], "x": "y\\ny"})");
  EXPECT_TRUE(prose_fields_of_tool_call("send_to_user", arguments));
  EXPECT_EQ(arguments, j(R"({"message":["m\nm", 2], "x": "y\\ny"})"));
}

}  // namespace
}  // namespace corvanel::agents::prose
