/*
 * Checks the detection of text that repeats something already delivered, and the removal of such
 * text from a reply. Texts are split into lower-cased word tokens and compared by the pairs of
 * neighbouring tokens they share, with extra rules for short texts and new paragraphs. The removal
 * tests build a reply from parts and compare its text blocks with the deliveries passed in and
 * with the send_to_user calls in the same reply. A separate test covers phrases that speak of the
 * learner in the third person.
 */
#include "agents/prose/restatement.h"

#include <gtest/gtest.h>

namespace corvanel::agents::prose {
namespace {

using engine::EnginePart;
using engine::EngineReply;
using engine::TextPart;
using engine::ThinkingPart;
using engine::ToolCallPart;

const std::string kDelivery =
    "Photosynthesis turns light energy into chemical energy stored in glucose. The light reactions happen in the "
    "thylakoid membranes and the Calvin cycle happens in the stroma.";

// The apostrophe splits "Don't" into two tokens, while the superscript two and the one-half sign
// count as digits and stay in theirs. Lower-casing has to reach beyond ASCII, as "ÉTÉ" shows.
TEST(ProseTokens, RunsOfLettersAndDigitsLowerCased) {
  EXPECT_EQ(prose_word_tokens("Don't stop: x\u00B2+ÉTÉ 42\u00BD *bold*"),
            (std::vector<std::string>{"don", "t", "stop", "x\u00B2", "été", "42\u00BD", "bold"}));
  EXPECT_TRUE(prose_word_tokens(" -- !? ").empty());
}

TEST(Restates, WordLevelRules) {
  EXPECT_TRUE(restates("photosynthesis TURNS light-energy into chemical energy, stored in\nglucose; the light "
                       "reactions happen in the thylakoid membranes & the Calvin cycle happens in the stroma!",
                       kDelivery))
      << "same words whatever the case, punctuation and line breaks";
  EXPECT_TRUE(restates("Hi there", "hi, there!")) << "word for word, however short";
  // The texts have 4 and 6 tokens, so 3 and 5 pairs, 3 of them shared: 2*3/8 = 0.75. That would be
  // enough for a longer text, but one this short has to match word for word.
  EXPECT_FALSE(restates("Good luck with it!", "Good luck with it, and more!")) << "short closing line";
  EXPECT_FALSE(restates("", kDelivery));
  EXPECT_TRUE(restates("To recap: photosynthesis turns light energy into chemical energy stored in glucose. The light "
                       "reactions happen in the thylakoid membranes and the Calvin cycle happens in the stroma.",
                       kDelivery));
  // The first paragraph repeats the delivery in full, so the result hangs on the second: one
  // paragraph of new content keeps the whole text.
  EXPECT_FALSE(restates("Photosynthesis turns light energy into chemical energy stored in glucose. The light "
                        "reactions happen in the thylakoid membranes and the Calvin cycle happens in the stroma."
                        "\n\nNext we will compare C4 plants with CAM plants in dry climates.",
                        kDelivery))
      << "a new paragraph of six words or more that shares under a quarter of its pairs";
  EXPECT_FALSE(restates("Enzymes speed up reactions by lowering the activation energy needed.", kDelivery));
}

TEST(Restates, SixtyPercentOfSharedPairsPasses) {
  // 11 tokens each: 10 pairs each, 6 shared, so 2*6/20 = 0.6 exactly.
  const std::string delivered = "a1 a2 a3 a4 a5 a6 a7 b1 b2 b3 b4";
  // a1 to a7 supply the six shared pairs, and the bound itself counts as a restatement.
  EXPECT_TRUE(restates("a1 a2 a3 a4 a5 a6 a7 c1 c2 c3 c4", delivered));
  EXPECT_FALSE(restates("a1 a2 a3 a4 a5 a6 c0 c1 c2 c3 c4", delivered)) << "5 shared pairs: 0.5";
}

EngineReply message(std::vector<EnginePart> parts) {
  EngineReply out;
  out.parts = std::move(parts);
  return out;
}

// Takes Json instead of a string so that a test can also send a message that is not text, such as
// a number.
ToolCallPart send_to_user(Json message) { return ToolCallPart{"c", "send_to_user", {{"message", std::move(message)}}}; }

TEST(DropRestatingTextBlocks, AgainstDeliveriesOfTheTurnAndOfTheStep) {
  const std::string first = "The mitochondrion makes most of the cell's ATP through oxidative phosphorylation.";
  const std::string second = "Ribosomes read messenger RNA and join amino acids into proteins.";
  // The first sentence is known from the list passed in and the second from the call inside this
  // step, so both sources are needed to drop the three blocks. The block that holds both sentences
  // is covered by the two deliveries together.
  EngineReply step = message({TextPart{first}, ThinkingPart{first}, send_to_user(second),
                                   TextPart{second}, TextPart{first + "\n\n" + second},
                                   TextPart{"Shall we go on?"}});
  // The result is the number of blocks removed. The thinking part has the same words as a dropped
  // block but stays, and the parts that remain keep their order.
  EXPECT_EQ(drop_restating_text_blocks(step, {first}), 3u);
  ASSERT_EQ(step.parts.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ThinkingPart>(step.parts[0]));
  EXPECT_TRUE(std::holds_alternative<ToolCallPart>(step.parts[1]));
  EXPECT_EQ(std::get<TextPart>(step.parts[2]).text, "Shall we go on?");
}

TEST(DropRestatingTextBlocks, JoinedEntryCatchesARecapOfSeveralDeliveries) {
  const std::vector<std::string> deliveries = {"alpha beta gamma delta epsilon zeta eta theta",
                                               "one two three four five six seven eight",
                                               "red orange yellow green blue indigo violet white"};
  const std::string recap = deliveries[0] + " " + deliveries[1] + " " + deliveries[2];
  // A delivery has 8 tokens and 7 pairs, the recap 24 tokens and 23 pairs. Against one delivery
  // that is 2*7/30, about 0.47 and too low; against the three joined, the recap matches word for
  // word.
  for (const std::string& delivery : deliveries) EXPECT_FALSE(restates(recap, delivery));
  EngineReply step = message({TextPart{recap}});
  EXPECT_EQ(drop_restating_text_blocks(step, deliveries), 1u);
  EXPECT_TRUE(step.parts.empty());
}

TEST(DropRestatingTextBlocks, NothingToCompareAgainst) {
  // Blank messages and the number 3 do not count as deliveries. With nothing to compare against,
  // even the blank text block stays.
  EngineReply step = message({TextPart{"   "}, send_to_user("  \n"), send_to_user(3), TextPart{"x"}});
  EXPECT_EQ(drop_restating_text_blocks(step, {}), 0u);
  EXPECT_EQ(step.parts.size(), 4u);
}

TEST(LearnerMention, ThirdPersonOnly) {
  for (const char* text : {"The learner has mastered the basics", "The student's answer", "THE USER", "ask the learners"}) {
    EXPECT_TRUE(mentions_learner_in_third_person(text)) << text;
  }
  // "the learning goal" shows that the noun must match and not just its stem, and "then user" that
  // "the" must be a word of its own.
  for (const char* text : {"the learning goal", "You did well", "the\u00A0 pupil", "then user"}) {
    EXPECT_FALSE(mentions_learner_in_third_person(text)) << text;
  }
}

}  // namespace
}  // namespace corvanel::agents::prose
