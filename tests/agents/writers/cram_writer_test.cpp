#include "agents/cram/writer.h"

#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvanel::agents::cram {
namespace {

using ::testing::ElementsAre;

std::string cram_golden(const std::string& name) {
  return testing::read_file(std::filesystem::path(CORVANEL_AGENTS_GOLDEN_DIR) / "cram" / name);
}

CramInput golden_input() {
  CramInput input;
  input.exam = CramExamLine{"Biochem midterm", "2026-03-05"};
  input.minutes = 10;
  input.facts = {
      {"n1", "Glycolysis", "  Glucose is split into two pyruvate.  ", {"confusing", "weak in review"}, "Biology"},
      {"n2", "ATP yield", "Net 2 ATP per glucose.", {}, std::nullopt},
      {"n3", "Pyruvate", "End product.", {"premise of a chosen conclusion"}, std::nullopt},
  };
  input.links = {
      {{"n1", "n2"}, "n3", "entails", std::nullopt},
      {{"n1", "n2"}, "n9", "supports", "Krebs"},
      {{"n3"}, "n1", "respondsTo", std::nullopt},
      {{"n2"}, "n3", "contradicts", "Smith"},
  };
  return input;
}

TEST(CramWriterPrompts, SystemPromptMatchesTheGoldenText) {
  EXPECT_EQ(cram_system_prompt(5, 300), cram_golden("system_5.txt"));
  const std::string ten = cram_system_prompt(10, 550);
  EXPECT_NE(ten.find("readable in 10 minutes: at most 550 words across all sections."), std::string::npos);
  EXPECT_FALSE(ten.ends_with("\n"));
}

TEST(CramWriterPrompts, UserMessageMatchesTheGoldenText) {
  EXPECT_EQ(cram_user_message(golden_input()), cram_golden("user_exam.txt"));
}

TEST(CramWriterPrompts, WithoutExamOrLinksTheMessageHasNeither) {
  CramInput input;
  input.minutes = 5;
  input.facts = {{"a", "Alpha", "A.", {}, std::nullopt}};
  EXPECT_EQ(cram_user_message(input),
            "No particular exam: the student's weakest and flagged facts across their map.\n"
            "Sheet length: 5 minutes.\n\nFacts:\n- [a] Alpha\n  A.\n");
}

TEST(CramWriterPrompts, RetryTexts) {
  EXPECT_EQ(cram_retry_over_cap(400, 300),
            "That sheet is 400 words; the limit is 300. Shorten it to fit, keeping the most important facts, and "
            "answer again with ONLY the JSON object.");
  EXPECT_EQ(kCramRetryUnusable,
            "That answer was not a JSON object in the required shape with at least one section. Answer again with "
            "ONLY the JSON object.");
  EXPECT_EQ(cram_word_cap(5), 300u);
  EXPECT_EQ(cram_word_cap(10), 550u);
}

const KnownIds kKnown{"n1", "n2", "n3"};

TEST(CramAnswerReading, WhatReadsAndWhatDoesNot) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {R"(Here it is:
```json
{"sections": [{"heading": "A", "markdown": "- x"}]}
```)", true},
      {R"({"sections": [{"heading": "A", "markdown": "- x"}]} and then } more)", false},
      {R"({"sections": []})", false},
      {R"({"sections": [{"heading": "###", "markdown": "- x"}]})", false},
      {R"({"sections": [{"heading": "A", "markdown": "   "}]})", false},
      {R"({"sections": {"heading": "A"}})", false},
      {R"([{"sections": []}])", false},
      {"no json at all", false},
      {"} before {", false},
      {R"({"sections": [{"heading": "A", "markdown": "- x"}], "drill": "none"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cram_answer(c.text, kKnown).has_value(), c.reads) << c.text;
}

TEST(CramAnswerReading, HeadingsAndNodeIdsAreCleaned) {
  auto answer = parse_cram_answer(
      R"({"sections": [{"heading": "  ## Energy ", "markdown": "\n- ATP\n", "nodeIds": [" n1 ", "n1", 7, "zz", "n2"]}]})",
      kKnown);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->sections.size(), 1u);
  EXPECT_EQ(answer->sections[0].heading, "Energy");
  EXPECT_EQ(answer->sections[0].markdown, "- ATP");
  EXPECT_THAT(answer->sections[0].node_ids, ElementsAre("n1", "n2"));
  EXPECT_TRUE(answer->drill.empty());
}

TEST(CramAnswerReading, DrillKeepsTheFirstTenValidItems) {
  Json drill = Json::array();
  drill.push_back({{"nodeId", "elsewhere"}, {"prompt", "p0"}, {"answer", "a0"}});
  for (int i = 1; i <= 12; ++i) drill.push_back({{"nodeId", " n1 "}, {"prompt", "p" + std::to_string(i)}, {"answer", "a"}});
  Json body = {{"sections", Json::array({{{"heading", "A"}, {"markdown", "- x"}}})}, {"drill", drill}};
  auto answer = parse_cram_answer(body.dump(), kKnown);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->drill.size(), 10u);
  EXPECT_EQ(answer->drill.front(), (CramAnswerDrill{"n1", "p1", "a"}));
  EXPECT_EQ(answer->drill.back().prompt, "p10");
}

CramAnswerSection section(std::string heading, std::string markdown) { return {std::move(heading), std::move(markdown), {}}; }

TEST(CramWordCap, WatchOutLosesLinesOnlyOnceItIsAlone) {
  std::vector<CramAnswerSection> sections{section("Core", "- one two\n- three four"), section("Watch out", "- five six\n- seven eight")};
  ASSERT_EQ(sheet_word_total(sections), 1u + 6u + 2u + 6u);
  // Cap 9: the ordinary section goes line by line until it disappears (15, 12, then 8 words).
  auto kept = enforce_word_cap(sections, 9);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].heading, "Watch out");
  EXPECT_EQ(kept[0].markdown, "- five six\n- seven eight");
  // Cap 5: the lone "Watch out" is shortened too.
  kept = enforce_word_cap(sections, 5);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].markdown, "- five six");
  EXPECT_TRUE(enforce_word_cap(sections, 1).empty());
}

TEST(CramWordCap, TheLaterOfEqualSectionsIsShortenedFirst) {
  std::vector<CramAnswerSection> sections{section("A", "- a b\n- c"), section("B", "- d e\n- f")};
  auto kept = enforce_word_cap(sections, sheet_word_total(sections) - 1);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].markdown, "- a b\n- c");
  EXPECT_EQ(kept[1].markdown, "- d e");
}

TEST(CramWordCap, AllWatchOutShortensTheLast) {
  std::vector<CramAnswerSection> sections{section("Watch out", "- a\n- b"), section("Watch out", "- c\n- d")};
  auto kept = enforce_word_cap(sections, sheet_word_total(sections) - 1);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].markdown, "- c");
}

TEST(CramWordCap, DropLastLineTakesTrailingBlankLinesAlong) {
  std::vector<CramAnswerSection> sections{section("A", "- one\r\n- two\n\n  \n"), section("B", "- x")};
  drop_last_line(sections, 0);
  EXPECT_EQ(sections[0].markdown, "- one\r");
  drop_last_line(sections, 0);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].heading, "B");
}

TEST(CramSheetPage, RendersTitleAndSections) {
  EXPECT_EQ(render_sheet_markdown("Cram sheet — Final", {section("Energy", "- ATP  \n")}),
            "# Cram sheet — Final\n\n## Energy\n\n- ATP\n");
  EXPECT_EQ(render_sheet_markdown("T", {section("A", "- a"), section("B", "- b")}), "# T\n\n## A\n\n- a\n\n## B\n\n- b\n");
}

}  // namespace
}  // namespace corvanel::agents::cram
