/*
 * Checks how a chat request body becomes stored messages. validate_chat_input judges the input
 * against a session record and returns either the messages to add or a refusal; its tests build
 * records in memory, wrap inputs with body_of and compare the outcome as JSON.
 * append_learner_input does the same work on a ChatStore in a temporary directory: it loads the
 * session, validates, asks a claim callback when the input starts a turn, then saves. Its tests
 * share a fixture that stores a session as "c1" before each one, and they read the record back to
 * see what was written.
 */
#include "app/chat/input.h"

#include "agents/steer/notes.h"
#include "store/session/record_json.h"
#include "app/refusal_json.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace corvanel::app {
namespace {

using store::session::SessionRecord;
using store::session::StoredMessage;
using namespace corvanel::testing;

// The id and the sent flag are the parameters because they decide whether an input may name the
// attachment. importToNotes starts out false, so a true found in a saved record later must have
// come from the input.
Json attachment(std::string id, bool sent) {
  return Json{{"id", std::move(id)}, {"name", "notes.md"}, {"kind", "file"}, {"mime", "text/markdown"},
              {"size", 3},           {"fileCount", nullptr}, {"skipped", Json::array()}, {"sent", sent},
              {"importToNotes", false}, {"createdAt", "2026-01-01T00:00:00.000Z"}, {"path", "f/notes.md"}};
}

// A teach session with one reply, two attachments (one sent) and a quotable message.
SessionRecord teach_session() {
  SessionRecord record = session_with({user("u1", "hello"), assistant("a1", {text_block("hi")}, "stop")});
  Json value = store::session::session_record_to_json_value(record);
  // The attachments are added to the JSON form and the whole is parsed again, so the record holds
  // them as the store's parser reads them. The unsent one comes first: the append test looks for
  // it at items[0].
  value["attachments"] = Json::array({attachment("att_new", false), attachment("att_old", true)});
  return *store::session::parse_session_record(value.dump());
}

// The members of extra land at the top level of the body, beside input and not inside it, which is
// where intent, quote and attachments are read from. A key in extra that is already in the body
// replaces it.
Json body_of(Json input, Json extra = Json::object()) {
  Json body = {{"chatId", "c"}, {"input", std::move(input)}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

// Messages are compared in their stored JSON form, so the tests check key names and values as they
// are saved and not the members of the C++ type.
Json message_json(const StoredMessage& message) { return store::session::stored_message_to_json_value(message); }

// One input that must be refused. A code of nullopt is a check too: the refusal's JSON must then
// have no "code" member at all.
struct RefusedInput {
  const char* name;
  Json input;
  Json extra;
  std::optional<std::string> code;
  std::string error;
};

// Some rows fix which check answers. An answer that is JSON null counts as given, so that row gets
// as far as the search for an open question, while the row without the key stops earlier. An
// attachment named twice gets the same text as one already sent, since its second mention no
// longer counts as unsent. An item that is no object is reported with an empty id.
TEST(ValidateChatInput, RefusesWithTheLearnerFacingTextAndCode) {
  // One record serves all the cases; it is const, so no case can leave a message behind that
  // changes the next one's outcome.
  const SessionRecord record = teach_session();
  const RefusedInput cases[] = {
      {"no type", Json::object(), Json::object(), std::nullopt, "input.type is required"},
      {"null input", nullptr, Json::object(), std::nullopt, "input.type is required"},
      {"type is case-sensitive", {{"type", "Text"}, {"text", "x"}}, Json::object(), std::nullopt,
       "unknown input type \"Text\""},
      {"intent other than explain", {{"type", "text"}, {"text", "x"}}, {{"intent", "Explain"}}, "bad_intent",
       "intent must be \"explain\" when given"},
      {"explain without a quote", {{"type", "text"}, {"text", "x"}}, {{"intent", "explain"}}, "bad_quote",
       "intent \"explain\" needs a quote"},
      {"quote on continue", {{"type", "continue"}}, {{"quote", {{"messageId", "u1"}, {"text", "t"}}}}, "bad_quote",
       "a quote rides only a text input"},
      {"quote of an unknown message", {{"type", "text"}, {"text", "x"}},
       {{"quote", {{"messageId", "nope"}, {"text", "t"}}}}, "unknown_message",
       "quote.messageId does not name a message in this session"},
      {"quote with blank text", {{"type", "text"}, {"text", "x"}}, {{"quote", {{"messageId", "u1"}, {"text", " \n"}}}},
       "bad_quote", "quote.text must be non-empty"},
      {"attachments not a list", {{"type", "text"}, {"text", "x"}}, {{"attachments", "att_new"}}, "unknown_attachment",
       "attachments must be a list of {id, importToNotes}"},
      {"attachments on retry", {{"type", "retry"}}, {{"attachments", Json::array({{{"id", "att_new"}}})}},
       "unknown_attachment", "attachments ride only a text input"},
      {"attachment already sent", {{"type", "text"}, {"text", "x"}},
       {{"attachments", Json::array({{{"id", "att_old"}}})}}, "unknown_attachment",
       "\"att_old\" is not an unsent attachment of this session"},
      {"attachment named twice", {{"type", "text"}, {"text", "x"}},
       {{"attachments", Json::array({{{"id", "att_new"}}, {{"id", "att_new"}}})}}, "unknown_attachment",
       "\"att_new\" is not an unsent attachment of this session"},
      {"attachment item not an object", {{"type", "text"}, {"text", "x"}}, {{"attachments", Json::array({7})}},
       "unknown_attachment", "\"\" is not an unsent attachment of this session"},
      {"blank text without attachments", {{"type", "text"}, {"text", " \t\n"}}, Json::object(), std::nullopt,
       "text must be non-empty after trim"},
      {"next outside practice", {{"type", "next"}}, Json::object(), std::nullopt, "next is a practice-session input"},
      {"retry after a completed reply", {{"type", "retry"}}, Json::object(), std::nullopt,
       "nothing to retry: the last model response did not fail"},
      {"answer without a call id", {{"type", "answer"}, {"answer", 1}}, Json::object(), std::nullopt,
       "answer.toolCallId is required"},
      {"answer without an answer", {{"type", "answer"}, {"toolCallId", "q"}}, Json::object(), std::nullopt,
       "answer.answer is required"},
      {"answer to no question", {{"type", "answer"}, {"toolCallId", "q"}, {"answer", nullptr}}, Json::object(),
       std::nullopt, "the answer must target a dangling question call"},
      {"thinking outside practice", {{"type", "thinking"}, {"text", "x"}}, Json::object(), std::nullopt,
       "thinking is a practice-session input"},
  };
  for (const RefusedInput& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = body_of(c.input, c.extra);
    // The input is passed twice, inside the body and by itself: the body is needed for the members
    // that sit beside the input, such as the quote.
    auto result = validate_chat_input(record, body, body["input"]);
    // A fatal check, because error() below may be read only on a refusal. It ends the whole test,
    // so the cases after a wrongly accepted one do not run.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RefusalKind::invalid_input);
    EXPECT_EQ(refusal_json(result.error())["error"], c.error);
    if (c.code) {
      EXPECT_EQ(refusal_json(result.error())["code"], *c.code);
    } else {
      EXPECT_FALSE(refusal_json(result.error()).contains("code"));
    }
  }
}

// Shows how the extras are cleaned up. The text "  Why?  " and the id "  a1 " are trimmed, the
// quote's 5000 characters are cut to 4000, and a context that is not a string (5) becomes an empty
// one instead of a refusal.
TEST(ValidateChatInput, TextBuildsOneUserMessageWithItsExtras) {
  const SessionRecord record = teach_session();
  const std::string long_text(5000, 'q');
  Json body = body_of({{"type", "text"}, {"text", "  Why?  "}},
                      {{"intent", "explain"},
                       {"quote", {{"messageId", "  a1 "}, {"text", long_text}, {"context", 5}}},
                       {"attachments", Json::array({{{"id", "att_new"}, {"importToNotes", true}}})}});
  auto admitted = validate_chat_input(record, body, body["input"]);
  ASSERT_TRUE(admitted) << refusal_json(admitted.error()).dump();
  EXPECT_TRUE(admitted->starts_turn);
  EXPECT_FALSE(admitted->retry);
  // The quote, the intent and the attachment ids are members of the learner's message, so even an
  // input with all of them adds a single message.
  ASSERT_EQ(admitted->messages.size(), 1u);
  Json message = message_json(admitted->messages[0]);
  EXPECT_EQ(message["role"], "user");
  EXPECT_TRUE(message["id"].get<std::string>().starts_with("msg_"));
  EXPECT_EQ(message["content"], "Why?");
  EXPECT_EQ(message["attachmentIds"], Json::array({"att_new"}));
  EXPECT_EQ(message["quote"], (Json{{"messageId", "a1"}, {"text", std::string(4000, 'q')}, {"context", ""}}));
  EXPECT_EQ(message["intent"], "explain");
  // Keys in the stored order.
  std::vector<std::string> keys;
  // The whole list of keys is compared, so an extra or moved member fails here even when the
  // checks by name above pass.
  for (auto& [key, value] : message.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "id", "content", "timestamp", "attachmentIds", "quote", "intent"}));
}

// The lenient side of the rules: an intent of null counts as not given, a quote needs no intent,
// and text that trims to nothing is accepted because an attachment comes with it. The message is
// then stored with empty content.
TEST(ValidateChatInput, AQuoteWithoutIntentAndBlankTextWithAnAttachmentPass) {
  const SessionRecord record = teach_session();
  Json body = body_of({{"type", "text"}, {"text", " \n "}},
                      {{"intent", nullptr}, {"quote", {{"messageId", "u1"}, {"text", "ß"}, {"context", " c "}}},
                       {"attachments", Json::array({{{"id", "att_new"}, {"importToNotes", "yes"}}})}});
  auto admitted = validate_chat_input(record, body, body["input"]);
  ASSERT_TRUE(admitted) << refusal_json(admitted.error()).dump();
  Json message = message_json(admitted->messages[0]);
  EXPECT_EQ(message["content"], "");
  EXPECT_EQ(message["quote"]["context"], "c");
  EXPECT_FALSE(message.contains("intent"));

  // The message carries attachment ids, while the choice to import is returned by this separate
  // call. "yes" does not refuse the input; it reads as false.
  auto choices = validate_input_attachments(record, body, "text");
  ASSERT_TRUE(choices);
  EXPECT_EQ(*choices, (std::vector<AttachmentChoice>{{"att_new", false}}));  // only JSON true imports
}

// What counts is the last assistant message, not the last message: an aborted reply can still be
// retried after the learner has written again. A reply stopped for length counts as completed, and
// a session without a reply has nothing to retry.
TEST(ValidateChatInput, RetryNeedsTheLastReplyToHaveFailed) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    bool accepted;
  };
  const Case cases[] = {
      {"stopped with error", {user("u1", "q"), assistant("a1", {}, "error")}, true},
      {"aborted, then the learner wrote", {user("u1", "q"), assistant("a1", {}, "aborted"), user("u2", "again")}, true},
      {"an error message", {user("u1", "q"), assistant("a1", {}, "stop", true)}, true},
      {"stopped for length", {user("u1", "q"), assistant("a1", {}, "length")}, false},
      {"no reply at all", {user("u1", "q")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty attachments list is accepted on a retry. With one entry in it, the same input is
    // refused, as the table of refusals shows.
    Json body = body_of({{"type", "retry"}}, {{"attachments", Json::array()}});
    auto admitted = validate_chat_input(session_with(c.messages), body, body["input"]);
    ASSERT_EQ(admitted.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(admitted->retry);
      EXPECT_TRUE(admitted->starts_turn);
      // A retry adds nothing to the transcript; the retry flag is what tells the caller why a turn
      // starts without a new message.
      EXPECT_TRUE(admitted->messages.empty());
    }
  }
}

// One reply asked two questions, q1 and q2. The answer to q1 is recorded but starts no turn
// because q2 is still open; the answer to q2 leaves no question open and starts it.
TEST(ValidateChatInput, TheLastOfSeveralAnswersStartsTheTurn) {
  SessionRecord record = session_with({
      user("u1", "q"),
      assistant("a1", {tool_call("q1", "quiz", {{"question", "1?"}}), tool_call("q2", "recall", {{"question", "2?"}})},
                "toolUse"),
  });
  // For an object with a text member, that text becomes the result's content, and the whole
  // object, n included, is kept in details.
  Json first = body_of({{"type", "answer"}, {"toolCallId", "q1"}, {"answer", {{"text", "four"}, {"n", 4}}}});
  auto recorded = validate_chat_input(record, first, first["input"]);
  ASSERT_TRUE(recorded) << refusal_json(recorded.error()).dump();
  EXPECT_FALSE(recorded->starts_turn);
  Json result = message_json(recorded->messages.at(0));
  EXPECT_EQ(result["role"], "toolResult");
  EXPECT_EQ(result["toolCallId"], "q1");
  EXPECT_EQ(result["toolName"], "quiz");
  EXPECT_EQ(result["content"], Json::array({{{"type", "text"}, {"text", "four"}}}));
  EXPECT_EQ(result["details"], (Json{{"text", "four"}, {"n", 4}}));
  EXPECT_EQ(result["isError"], false);

  // Validation returns the message without adding it to the record, so the test has to do that.
  // Otherwise q1 would still be open when q2 is answered, and no turn would start.
  record.messages.push_back(recorded->messages[0]);
  Json second = body_of({{"type", "answer"}, {"toolCallId", "q2"}, {"answer", {{"choice", 2}}}});
  auto started = validate_chat_input(record, second, second["input"]);
  ASSERT_TRUE(started) << refusal_json(started.error()).dump();
  EXPECT_TRUE(started->starts_turn);
  // Neither a string nor a text or content member: the pretty JSON.
  EXPECT_EQ(message_json(started->messages.at(0))["content"][0]["text"], "{\n  \"choice\": 2\n}");
}

// The cap is inclusive and depends on the kind of question: 2000 words pass for an essay and 2001
// do not, while a short answer is refused at 401. A dismissed answer skips the count, so 5000
// words pass there, and a missing text counts as zero words.
TEST(ValidateChatInput, OpenResponseAnswersAreCappedByKind) {
  // Yields n one-letter words, each followed by a space. The trailing space must not count as
  // another word, or the essay at exactly 2000 would be refused.
  auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "w ";
    return text;
  };
  struct Case {
    const char* name;
    const char* kind;
    Json answer;
    std::optional<std::string> code;
    std::string error;
  };
  const Case cases[] = {
      {"essay at the cap", "essay", {{"text", words(2000)}}, std::nullopt, ""},
      {"essay over the cap", "essay", {{"text", words(2001)}}, "too_long",
       "the answer is 2001 words; a essay answer is capped at 2000"},
      {"short over the cap", "short", {{"text", words(401)}}, "too_long",
       "the answer is 401 words; a short answer is capped at 400"},
      {"dismissed passes whatever its length", "short", {{"dismissed", true}, {"text", words(5000)}}, std::nullopt, ""},
      {"text not a string", "short", {{"text", 5}}, "bad_answer", "answer.text must be a string"},
      {"no text is no words", "short", Json::object(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind stands in the arguments of the tool call, not in the answer, so each case needs a
    // record of its own.
    SessionRecord record = session_with(
        {user("u1", "q"), assistant("a1", {tool_call("o1", "open_response", {{"kind", c.kind}})}, "toolUse")});
    Json body = body_of({{"type", "answer"}, {"toolCallId", "o1"}, {"answer", c.answer}});
    auto admitted = validate_chat_input(record, body, body["input"]);
    if (!c.code) {
      EXPECT_TRUE(admitted) << refusal_json(admitted.error()).dump();
      continue;
    }
    ASSERT_FALSE(admitted);
    EXPECT_EQ(refusal_json(admitted.error())["code"], *c.code);
    EXPECT_EQ(refusal_json(admitted.error())["error"], c.error);
  }
}

// A practice session whose problem p1 was posed and answered successfully.
std::vector<Json> practice_with_problem() {
  // The result r1 settles the tool call, yet the problem stays open for the learner to work on:
  // with this transcript, "next" is refused because a problem is active.
  return {user("u1", "go"), assistant("a1", {tool_call("p1", "problem", {{"statement", "s"}})}, "toolUse"),
          tool_result("r1", "p1", "problem")};
}

// Thinking must name the open problem by its call id, here p1, and its text may not be blank.
// Confidence may be a fraction such as 42.5, but a word is refused rather than ignored.
TEST(ValidateChatInput, PracticeInputsFollowTheOpenProblem) {
  const SessionRecord open = session_with(practice_with_problem(), "practice");
  struct Case {
    const char* name;
    Json input;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"next with an open problem", {{"type", "next"}}, "next is only valid with no active problem"},
      {"thinking for another problem", {{"type", "thinking"}, {"problemCallId", "p9"}, {"text", "x"}},
       "thinking must target the ACTIVE problem"},
      {"thinking without text", {{"type", "thinking"}, {"problemCallId", "p1"}, {"text", " "}},
       "thinking text must be non-empty"},
      {"confidence as a word", {{"type", "thinking"}, {"problemCallId", "p1"}, {"text", "x"}, {"confidence", "high"}},
       "thinking.confidence must be a number 0–100"},
      {"thinking for the open problem", {{"type", "thinking"}, {"problemCallId", "p1"}, {"text", "x"}, {"confidence", 42.5}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = body_of(c.input);
    auto admitted = validate_chat_input(open, body, body["input"]);
    if (c.error) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(refusal_json(admitted.error())["error"], *c.error);
    } else {
      ASSERT_TRUE(admitted) << refusal_json(admitted.error()).dump();
      Json note = message_json(admitted->messages.at(0));
      EXPECT_EQ(note["customType"], "practice-thinking");
    }
  }
}

// Numbers are adjusted, not refused: 42.5 rounds up to 43, 150 is lowered to 100 and -3 is raised
// to 0. A confidence of null gives the same note as no confidence.
TEST(ValidateChatInput, ConfidenceIsRoundedAndClamped) {
  const SessionRecord open = session_with(practice_with_problem(), "practice");
  // The lambda returns a value, so it cannot use a fatal assertion, which needs a void function.
  // The conditional return keeps it from reading a result that is not there.
  auto note_for = [&](Json confidence) {
    Json body = body_of({{"type", "thinking"}, {"problemCallId", "p1"}, {"text", "x"}, {"confidence", confidence}});
    auto admitted = validate_chat_input(open, body, body["input"]);
    EXPECT_TRUE(admitted);
    return admitted ? message_json(admitted->messages.at(0)) : Json();
  };
  // Only the content is compared, because the id and the last argument given here are arbitrary
  // and will not match those of the admitted note.
  auto expected_note = [&](std::optional<std::uint8_t> percent) {
    auto note = agents::steer::practice_thinking_note("id", "x", percent, "t");
    return store::session::stored_message_to_json_value(note)["content"];
  };
  EXPECT_EQ(note_for(42.5)["content"], expected_note(43));
  EXPECT_EQ(note_for(150)["content"], expected_note(100));
  EXPECT_EQ(note_for(-3)["content"], expected_note(0));
  EXPECT_EQ(note_for(nullptr)["content"], expected_note(std::nullopt));
}

// "next" is refused while p1 is open, but the dismissal marker lets it through. The closing is
// written first: an assistant message that calls conclude, then its tool result, then the
// practice-next message, three in all. The order keeps the old problem closed before the new
// request in the transcript.
TEST(ValidateChatInput, ADismissedProblemIsClosedAheadOfTheInput) {
  std::vector<Json> messages = practice_with_problem();
  messages.push_back(marker("d1", "problem-dismissed"));
  const SessionRecord dismissed = session_with(messages, "practice");
  Json body = body_of({{"type", "next"}});
  auto admitted = validate_chat_input(dismissed, body, body["input"]);
  ASSERT_TRUE(admitted) << refusal_json(admitted.error()).dump();
  ASSERT_EQ(admitted->messages.size(), 3u);
  Json conclude = message_json(admitted->messages[0]);
  EXPECT_EQ(conclude["role"], "assistant");
  EXPECT_EQ(conclude["content"][0]["name"], "conclude");
  EXPECT_EQ(message_json(admitted->messages[1])["role"], "toolResult");
  EXPECT_EQ(message_json(admitted->messages[2])["customType"], "practice-next");

  // Outside a practice session the same transcript closes nothing.
  Json text = body_of({{"type", "text"}, {"text", "hi"}});
  // Without the "practice" argument the record is an ordinary session, so the marker is ignored
  // and just the learner's text is returned.
  auto plain = validate_chat_input(session_with(messages), text, text["input"]);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->messages.size(), 1u);
}

// Gives each test a store of its own, with the teach session saved as "c1". Tests may change or
// replace that record without affecting one another.
class AppendLearnerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionRecord record = teach_session();
    record.id = "c1";
    ASSERT_TRUE(chats.save_session(record));
  }
  // Loads the record anew, so a test sees what was saved and not the copy it was handed. Both
  // layers of the result are dereferenced unchecked, so "c1" must exist and be readable.
  SessionRecord stored() { return **chats.load_session("c1"); }
  // The chat with two questions open: answering one stores a record and starts no turn.
  void store_two_open_questions() {
    SessionRecord record = session_with({
        user("u1", "q"),
        assistant("a1", {tool_call("q1", "quiz"), tool_call("q2", "quiz")}, "toolUse"),
    });
    record.id = "c1";
    // Replaces the teach session, since the id is the same. The test that uses this then counts
    // three messages: these two and the recorded answer.
    ASSERT_TRUE(chats.save_session(record));
  }

  // Must stay declared before chats: members are initialised in the order of declaration, and
  // chats takes its path from dir. On destruction the store goes first, then the directory.
  TempDir dir;
  store::session::ChatStore chats{dir.path()};
};

TEST_F(AppendLearnerInput, StoresTheMessagesAndMarksTheAttachmentsSent) {
  const std::size_t before = stored().messages.size();
  Json body = body_of({{"type", "text"}, {"text", "look"}},
                      {{"attachments", Json::array({{{"id", "att_new"}, {"importToNotes", true}}})}});
  int claims = 0;
  // Returning nullopt grants the claim. The comma expression counts the call first, so the test
  // can see that the claim was asked for exactly once.
  auto result = append_learner_input(chats, "c1", body, body["input"], [&]() -> std::optional<Refusal> { return ++claims, std::nullopt; });
  ASSERT_TRUE(result) << refusal_json(result.error()).dump();
  auto* input = std::get_if<StoredInput>(&*result);
  // A good result holds either StoredInput or SessionGone, so success alone does not prove that
  // something was stored.
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(claims, 1);
  EXPECT_TRUE(input->starts_turn);
  EXPECT_EQ(input->attachments, (std::vector<AttachmentChoice>{{"att_new", true}}));

  SessionRecord saved = stored();
  ASSERT_EQ(saved.messages.size(), before + 1);
  EXPECT_EQ(message_json(saved.messages.back())["content"], "look");
  EXPECT_TRUE(saved.attachments.items[0].sent);
  EXPECT_TRUE(saved.attachments.items[0].import_to_notes);
  EXPECT_NE(saved.updated_at, teach_session().updated_at);
  // The session handed back already ends with the new message, matching what was saved, so a turn
  // can use it without loading the record again.
  EXPECT_EQ(message_json(input->session->messages.back()), message_json(saved.messages.back()));
  // The turn's start is marked, naming the input it follows.
  auto marks = chats.turn_marks_left();
  ASSERT_TRUE(marks);
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ(marks->front().chat_id, "c1");
  EXPECT_EQ(marks->front().after_message_id, *store::session::stored_message_id(saved.messages.back()));
}

// The callback's refusal comes back unchanged as the error. The encoded records are compared
// whole, so a new update time or a changed attachment flag would fail the test as much as an added
// message; no turn mark may be left either.
TEST_F(AppendLearnerInput, ARefusedClaimStoresNothing) {
  const std::string before = store::session::encode_session_record(stored());
  Json body = body_of({{"type", "text"}, {"text", "look"}});
  auto result = append_learner_input(chats, "c1", body, body["input"], []() -> std::optional<Refusal> { return turn_in_flight_refusal(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RefusalKind::conflict);
  EXPECT_EQ(refusal_json(result.error()), (Json{{"error", "a turn is already running for this session"}, {"code", "turn_in_flight"}}));
  EXPECT_EQ(store::session::encode_session_record(stored()), before);
  EXPECT_TRUE(chats.turn_marks_left()->empty());
}

TEST_F(AppendLearnerInput, ARecordOnlyInputAsksForNoClaim) {
  store_two_open_questions();
  Json body = body_of({{"type", "answer"}, {"toolCallId", "q1"}, {"answer", "x"}});
  // The callback reports a failure and also refuses, so being asked by mistake would show up in
  // the result too.
  auto result = append_learner_input(chats, "c1", body, body["input"], []() -> std::optional<Refusal> {
    ADD_FAILURE() << "no claim for an input that starts no turn";
    return turn_in_flight_refusal();
  });
  ASSERT_TRUE(result) << refusal_json(result.error()).dump();
  EXPECT_FALSE(std::get<StoredInput>(*result).starts_turn);
  EXPECT_EQ(stored().messages.size(), 3u);
  EXPECT_TRUE(chats.turn_marks_left()->empty());  // no turn, no mark: a start leaves it as it is
}

// A session that is not there is a good result holding SessionGone, not a refusal. The id "../x",
// which as a path would lead out of the store's directory, is answered in the same way.
TEST_F(AppendLearnerInput, AGoneSessionAndAnInvalidInput) {
  Json body = body_of({{"type", "text"}, {"text", "look"}});
  auto gone = append_learner_input(chats, "nope", body, body["input"], []() -> std::optional<Refusal> { return std::nullopt; });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<SessionGone>(*gone));
  auto unsafe = append_learner_input(chats, "../x", body, body["input"], []() -> std::optional<Refusal> { return std::nullopt; });
  ASSERT_TRUE(unsafe);
  EXPECT_TRUE(std::holds_alternative<SessionGone>(*unsafe));

  Json bad = body_of({{"type", "next"}});
  // The callback would grant the claim, so this refusal comes from validation: "next" is not
  // accepted in a teach session.
  auto refused = append_learner_input(chats, "c1", bad, bad["input"], []() -> std::optional<Refusal> { return std::nullopt; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RefusalKind::invalid_input);
}

// A session file that exists but cannot be parsed is an error, unlike an absent one, which is
// reported as SessionGone.
TEST_F(AppendLearnerInput, AnUnreadableSessionIsAStoreFailureThatNamesTheInput) {
  std::filesystem::create_directories(chats.dir());
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the store reads the file.
  std::ofstream(chats.dir() / "c2.json") << "{not json";
  Json body = body_of({{"type", "text"}, {"text", "look"}});
  auto failed = append_learner_input(chats, "c2", body, body["input"], []() -> std::optional<Refusal> { return std::nullopt; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RefusalKind::store_failure);
  EXPECT_TRUE(refusal_json(failed.error())["error"].get<std::string>().starts_with("your input could not be saved: "));
  // The answer's text names no server path; the kept store error (for the log) does.
  EXPECT_EQ(refusal_text(failed.error()).find("c2.json"), std::string::npos) << refusal_text(failed.error());
  ASSERT_TRUE(failed.error().store_cause);
  EXPECT_NE(failed.error().store_cause->text().find("c2.json"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::app
