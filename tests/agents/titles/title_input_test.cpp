/*
 * Checks both ends of titling a chat: choosing the text that goes to the model and cleaning the
 * title that comes back. The input pairs the learner's opening message with the first usable reply
 * before the next user message, each trimmed and cut to 2000 characters. The answer is then
 * reduced to one line, stripped of marks and lead-in words, capitalised and shortened, or rejected
 * when no fit title remains. Both steps return an empty optional instead of an error, so callers
 * must test the result first.
 */
#include "agents/titles/title_input.h"

#include "store/session/record_json.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvanel::agents::titles {
namespace {

store::session::SessionRecord session(const std::string& messages) {
  auto record = store::session::parse_session_record(R"({"id": "c", "messages": )" + messages + "}");
  // The error text is only evaluated when the check fails, so error() is not called on a record
  // that parsed.
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

TEST(TitleInput, TakesTheOpeningAndTheLearnerVisiblePartsOfTheFirstReply) {
  // Replies a0 and a1 are skipped, a0 because an errorMessage member is present even though it is
  // empty, so a2 is the first usable one. Everything from u2 on is out of reach.
  const auto input = build_title_input(session(R"([
    {"role": "custom", "id": "m0", "customType": "note", "content": "before"},
    {"role": "user", "id": "u1", "content": "  How do enzymes work?  "},
    {"role": "assistant", "id": "a0", "errorMessage": "", "content": [{"type": "text", "text": "failed"}]},
    {"role": "assistant", "id": "a1", "stopReason": "error", "content": [{"type": "text", "text": "errored"}]},
    {"role": "assistant", "id": "a2", "content": [
      {"type": "thinking", "text": "hidden"}, {"type": "text", "text": "  Let's see. "},
      {"type": "toolCall", "id": "1", "name": "send_to_user", "arguments": {"message": " Enzymes lower barriers. "}},
      {"type": "toolCall", "id": "2", "name": "probe", "arguments": {"question": "What is a catalyst?"}},
      {"type": "toolCall", "id": "3", "name": "problem", "arguments": {"statement": "Compute Km."}},
      {"type": "toolCall", "id": "4", "name": "open_response", "arguments": {"prompt": "Explain.", "question": "no"}},
      {"type": "toolCall", "id": "5", "name": "plan_init", "arguments": {"question": "no", "message": "no"}},
      {"type": "toolCall", "id": "6", "name": "quiz", "arguments": {"question": 3}},
      {"type": "toolCall", "id": "7", "name": "recall", "arguments": {"question": "   "}}]},
    {"role": "toolResult", "id": "r1", "toolCallId": "1", "content": [{"type": "text", "text": "tool output"}]},
    {"role": "user", "id": "u2", "content": "second"},
    {"role": "assistant", "id": "a3", "content": [{"type": "text", "text": "later"}]}])"));
  // ASSERT ends the test here, so the empty optional is not dereferenced below.
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->opening, "How do enzymes work?");
  // The parts keep the order of the reply. Each tool has its own argument to read: open_response
  // gives its prompt and not its question, and plan_init gives nothing. The quiz question is a
  // number and the recall question is blank, so neither leaves an empty paragraph.
  EXPECT_EQ(input->reply,
            "Let's see.\n\nEnzymes lower barriers.\n\nWhat is a catalyst?\n\nCompute Km.\n\nExplain.");
  EXPECT_EQ(title_request_text(*input),
            "Learner's opening message:\nHow do enzymes work?\n\nTeacher's first reply:\n" + input->reply);
}

// The system text as the model gets it, byte for byte: one paragraph, no line break.
TEST(TitleInput, InstructionIsTheFixedText) {
  const std::string golden =
      corvanel::testing::read_file(std::filesystem::path(CORVANEL_AGENTS_GOLDEN_DIR) / "background" / "titling_prompt.txt");
  // A change in the length of the golden file shows up here, even if the constant was changed to
  // match it.
  EXPECT_EQ(golden.size(), 697u);
  EXPECT_EQ(kTitleInstruction, golden);
}

TEST(TitleInput, NoneUntilThereIsAnOpeningAndAUsableReply) {
  // In order: no messages, a blank opening, an aborted reply, a failed reply whose good successor
  // comes only after a second user message, and a reply whose single tool call shows the learner
  // nothing.
  for (const char* messages : {
           R"([])",
           R"([{"role": "user", "id": "u1", "content": "   "},
               {"role": "assistant", "id": "a1", "content": [{"type": "text", "text": "hi"}]}])",
           R"([{"role": "user", "id": "u1", "content": "Hi"},
               {"role": "assistant", "id": "a1", "stopReason": "aborted", "content": [{"type": "text", "text": "x"}]}])",
           R"([{"role": "user", "id": "u1", "content": "Hi"},
               {"role": "assistant", "id": "a1", "errorMessage": "boom", "content": [{"type": "text", "text": "x"}]},
               {"role": "user", "id": "u2", "content": "Again"},
               {"role": "assistant", "id": "a2", "content": [{"type": "text", "text": "late"}]}])",
           R"([{"role": "user", "id": "u1", "content": "Hi"},
               {"role": "assistant", "id": "a1", "content": [{"type": "toolCall", "id": "1", "name": "plan_init",
                                                              "arguments": {}}]}])",
       }) {
    EXPECT_FALSE(build_title_input(session(messages)).has_value()) << messages;
  }
}

TEST(TitleInput, CutsLongTextsByCharacters) {
  const std::string opening(5000, 'a');
  // The first letter takes two bytes in UTF-8, so the expected 2000 characters are 2001 bytes; a
  // cut by bytes would leave one b fewer.
  const std::string reply = "\u00E9" + std::string(2500, 'b');
  const auto input = build_title_input(session(R"([{"role": "user", "id": "u", "content": ")" + opening +
                                               R"("}, {"role": "assistant", "id": "a", "content": [{"type": "text", "text": ")" +
                                               reply + R"("}]}])"));
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->opening, std::string(2000, 'a'));
  EXPECT_EQ(input->reply, "\u00E9" + std::string(1999, 'b'));
  EXPECT_EQ(clamp_title_text("short"), "short");
}

TEST(TidyTitle, CleansTheAnswer) {
  // Lead-ins are removed repeatedly and in any letter case: "questions ABOUT   lesson: cells"
  // loses "questions about", then "lesson:", and "cells" gets its capital. Capitalising can
  // lengthen the text, as the sharp s becomes SS. The ten-word titles sit at the word limit.
  const struct {
    const char* answer;
    const char* title;
  } cases[] = {
      {"**Title:** Photosynthesis basics.", "Photosynthesis basics"},
      {"\n\r\n# Lesson on the water cycle\r\nmore", "The water cycle"},
      {"A session about recursion", "Recursion"},
      {"questions ABOUT   lesson: cells", "Cells"},
      {"\u201CMitosis and meiosis\u201D", "Mitosis and meiosis"},
      {"\u00ABKant's ethics\u00BB.", "Kant's ethics\u00BB"},
      {"\"'  `quoted`  '\"", "Quoted"},
      {"- > binary_search trees!? ", "Binarysearch trees"},
      {"\u00DFtrassenbahn history", "SStrassenbahn history"},
      {"one two three four five six seven eight nine ten", "One two three four five six seven eight nine ten"},
      {"Heres a title", "Heres a title"},
      {"Alpha beta gamma delta epsilon zeta eta theta iota kappa", "Alpha beta gamma delta epsilon zeta eta theta iota kappa"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_title(c.answer), std::optional<std::string>(c.title)) << c.answer;
}

TEST(TidyTitle, RejectsUnusableAnswers) {
  // Unusable means empty, without a single letter, opening like a chat reply or refusal, or more
  // than ten words; the last answer has eleven.
  for (const char* answer : {"", "  \n\t\n", "12345", "**...**", "Sure! Cell biology", "I'm sorry, I can't",
                             "certainly: Cells", "Here's a title: Cells", "As an AI model",
                             "one two three four five six seven eight nine ten eleven"}) {
    EXPECT_FALSE(tidy_title(answer).has_value()) << answer;
  }
}

TEST(TidyTitle, CutsLongTitlesAtAWordWithin60Characters) {
  // 70 characters in words; the cut leaves a comma that is then removed.
  const std::string answer = "Thermodynamics of open systems and entropy production, fluctuation laws";
  const auto title = tidy_title(answer);
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "Thermodynamics of open systems and entropy production");
  const auto single = tidy_title(std::string(70, 'x'));
  ASSERT_TRUE(single.has_value());
  // With no blank to go back to, the word itself is cut at 60 characters, the capital included.
  EXPECT_EQ(*single, "X" + std::string(59, 'x'));
}

}  // namespace
}  // namespace corvanel::agents::titles
