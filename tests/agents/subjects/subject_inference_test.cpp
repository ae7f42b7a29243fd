/*
 * Checks how a model's reply is turned into a discipline, an optional book id and a kind, and how
 * the prompt for that reply is built. A reply is first read as one JSON object; failing that, its
 * first line with text is taken as the discipline. A book must be in the list passed in, and a
 * general subject also needs evidence for it in the learner's message. The last test covers
 * finding the first user message of a session.
 */
#include "agents/subjects/subject_inference.h"

#include "store/session/record_json.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvanel::agents::subjects {
namespace {

using store::SubjectKind;
using corvanel::tools::openstax::BookEntry;

const std::vector<BookEntry> kBooks = {{"astronomy-2e", "Astronomy 2e"}, {"biology-2e", "Biology 2e"}};

InferredSubject parse(std::string_view reply, std::string_view first_message = "hello") {
  return parse_subject_answer(reply, kBooks, first_message);
}

// The system text as the model gets it, byte for byte (16 lines, no line feed after the last).
TEST(SubjectPrompts, SystemPromptIsTheFixedText) {
  const std::string golden =
      corvanel::testing::read_file(std::filesystem::path(CORVANEL_AGENTS_GOLDEN_DIR) / "background" / "subject_prompt.txt");
  // The size pins the golden file itself: the comparison below would still pass if file and
  // constant changed together.
  EXPECT_EQ(golden.size(), 2492u);
  EXPECT_EQ(subject_system_prompt, golden);
}

TEST(SubjectPrompts, UserPromptListsTheBooksOrSaysTheyAreMissing) {
  EXPECT_EQ(subject_user_prompt("Teach me stars", kBooks),
            "Learner's first message:\nTeach me stars\n\nOpenStax books:\n"
            "astronomy-2e \u2014 Astronomy 2e\nbiology-2e \u2014 Biology 2e");
  EXPECT_EQ(subject_user_prompt("Hi", {}),
            "Learner's first message:\nHi\n\nOpenStax books:\n(the book list is unavailable \u2014 answer with book null)");
  const std::string long_message = std::string(2999, 'a') + "\u00E9";
  const std::string prompt = subject_user_prompt(long_message, {});
  // The line feeds on both sides pin the run to exactly 2000 letters, so a cut at 1999 or 2001
  // would fail.
  EXPECT_NE(prompt.find("\n" + std::string(2000, 'a') + "\n\n"), std::string::npos);
}

TEST(SubjectAnswer, ReadsTheObjectInsideTheReply) {
  EXPECT_EQ(parse(R"({"kind": "general", "discipline": "Physics", "book": null})"),
            (InferredSubject{"physics", std::nullopt, SubjectKind::general}));
  EXPECT_EQ(parse("Sure:\n```json\n{\"kind\": \" General \", \"discipline\": \"biology\", \"book\": \" biology-2e \"}\n```",
                  "my biology 2e homework"),
            (InferredSubject{"biology", "biology-2e", SubjectKind::general}));
  // Three separate fallbacks: an unknown kind becomes course, a number as discipline becomes
  // "other", and the book is dropped because ids are compared with letter case.
  EXPECT_EQ(parse(R"({"kind": "hobby", "discipline": 3, "book": "Biology-2e"})"),
            (InferredSubject{"other", std::nullopt, SubjectKind::course}));
  EXPECT_EQ(parse(R"({"discipline": null, "book": "biology-2e", "extra": [1]})"),
            (InferredSubject{"other", "biology-2e", SubjectKind::course}))
      << "a course keeps a listed book without evidence";
  EXPECT_EQ(parse_subject_answer(R"({"kind": "course", "discipline": "law", "book": "biology-2e"})", {}, "x"),
            (InferredSubject{"law", std::nullopt, SubjectKind::course}));
}

TEST(SubjectAnswer, FallsBackToTheFirstLine) {
  // The result is "other" because the whole line is looked up as a discipline name; neither
  // "physics" nor "law" is picked out of it.
  EXPECT_EQ(parse(R"({"discipline": "physics"} {"discipline": "law"})"),
            (InferredSubject{"other", std::nullopt, SubjectKind::course}))
      << "two objects do not read as one";
  EXPECT_EQ(parse("} law {"), (InferredSubject{"law", std::nullopt, SubjectKind::course}));
  // Blank lines are skipped, even one holding spaces and a carriage return, and the emphasis marks
  // come off before the lookup.
  EXPECT_EQ(parse("\n  \r\n**Biology**\nmore"), (InferredSubject{"biology", std::nullopt, SubjectKind::course}));
  EXPECT_EQ(parse(""), (InferredSubject{"other", std::nullopt, SubjectKind::course}));
}

TEST(SubjectAnswer, DisciplineNames) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {{"Computer Science", "computer-science"}, {"computer_science", "computer-science"},
               {" COMPUTER SCIENCE ", "computer-science"}, {"Arts & Music", "arts-music"},
               {"Languages & Linguistics", "languages-linguistics"}, {"computer  science", "other"},
               {"astrology", "other"}, {"", "other"}};
  // One blank or underscore counts as a hyphen and " & " as a single one, but two blanks in a row
  // match no key and give "other".
  for (const auto& c : cases) EXPECT_EQ(normalize_discipline(c.text), c.key) << c.text;
}

TEST(SubjectAnswer, GeneralLearningKeepsABookOnlyWithCourseEvidence) {
  const char* reply = R"({"kind": "general", "discipline": "physics", "book": "astronomy-2e"})";
  // Evidence is the book's id or title, or a course word, in any letter case and only as whole
  // words: "context booking" contains "text book" but does not count, and "Astronomy 2nd" is not
  // "Astronomy 2e".
  const struct {
    const char* message;
    bool keeps;
  } cases[] = {
      {"I'm reading ASTRONOMY-2e for fun", true},
      {"How do stars form?", false},
      {"What's on the syllabus?", true},
      {"Help with chapter 3", true},
      {"I like courses and an exam", false},
      {"my old text-book on stars", true},
      {"a textbookish question", false},
      {"context booking for stars", false},
      {"Astronomy 2nd edition", false},
  };
  for (const auto& c : cases) {
    const InferredSubject subject = parse(reply, c.message);
    EXPECT_EQ(subject.book.has_value(), c.keeps) << c.message;
    EXPECT_EQ(subject.kind, SubjectKind::general);
  }
  // The title starts after 3000 other characters, beyond the 2000 that the user prompt keeps, so
  // the evidence search must get the uncut message.
  const std::string long_message = std::string(3000, 'x') + " astronomy 2e";
  EXPECT_TRUE(parse(reply, long_message).book.has_value()) << "the whole message is read";
}

store::session::SessionRecord session(const std::string& messages) {
  auto record = store::session::parse_session_record(R"({"id": "c", "messages": )" + messages + "}");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // bad record fails the test and an empty one is returned.
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

TEST(SubjectSession, SingleUserMessageAndFirstText) {
  const auto one = session(R"([{"role": "user", "id": "u", "content": " Teach me "},
    {"role": "assistant", "id": "a", "content": []}, {"role": "user-ish"}])");
  EXPECT_TRUE(has_single_user_message(one));
  EXPECT_EQ(first_user_message_text(one), "Teach me");
  // The blank first message still counts as a user message, so there are two, but the text lookup
  // passes over it and returns "b".
  const auto two = session(R"([{"role": "user", "id": "u1", "content": "  "}, {"role": "user", "id": "u2", "content": " b "}])");
  EXPECT_FALSE(has_single_user_message(two));
  EXPECT_EQ(first_user_message_text(two), "b");
  EXPECT_FALSE(has_single_user_message(session("[]")));
  EXPECT_EQ(first_user_message_text(session("[]")), std::nullopt);
}

}  // namespace
}  // namespace corvanel::agents::subjects
