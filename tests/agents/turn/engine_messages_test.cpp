/*
 * Checks how a stored chat becomes the message list an engine is sent. One path converts JSON
 * transcript entries, the other builds the messages straight from a session record, and the two
 * must agree. The early tests fix the conversion rules: what is skipped, what is kept with empty
 * fields, and when tool results share a user message. Later tests run whole records through both
 * paths, through three request builders, and for a given serving model. `described` turns messages
 * into text so that two conversions can be compared and a mismatch read.
 */
#include "agents/turn/engine_messages.h"

#include "providers/anthropic/anthropic_wire.h"
#include "providers/chatgpt/responses_wire.h"
#include "providers/openai/chat_wire.h"
#include "store/session/model_transcript.h"
#include "support/session_records.h"
#include "support/wire_order.h"

#include <gtest/gtest.h>

namespace corvanel::agents::turn {
namespace {

using engine::EngineMessage;
using engine::MessageRole;
using engine::TextPart;
using engine::ThinkingPart;
using engine::ToolCallPart;
using engine::ToolResultImage;
using engine::ToolResultPart;
using engine::ToolResultText;

// Passes an lvalue, so these tests cover the conversion of a transcript the caller keeps; handing
// one over with std::move has its own test.
std::vector<EngineMessage> convert(std::initializer_list<Json> values) {
  std::vector<Json> transcript(values);
  return to_engine_messages(transcript);
}

// `is_error` is Json and not bool so that a test can pass a value of the wrong type, such as the
// text `true`.
Json result(std::string id, Json content = Json::array(), Json is_error = false) {
  return Json{{"role", "toolResult"}, {"toolCallId", id}, {"toolName", "quiz"}, {"content", content},
              {"isError", is_error}};
}

// Throws when the index is out of range or the part is not a tool result, so a wrong shape fails
// the test instead of being read as something else.
const ToolResultPart& result_at(const EngineMessage& message, std::size_t i) {
  return std::get<ToolResultPart>(message.parts.at(i));
}

TEST(EngineMessages, SkipsWhatIsNotAKnownMessage) {
  EXPECT_TRUE(convert({}).empty());
  // An entry needs to be an object whose `role` is one of the known strings, matched by case. Here
  // the role is missing, a number, unknown or capitalised, or the entry is a bare string or an
  // array, and each is dropped without an error.
  EXPECT_TRUE(convert({Json{{"content", "x"}}, Json{{"role", 1}, {"content", "x"}},
                       Json{{"role", "custom"}, {"content", "x"}}, Json("user"), Json::array(),
                       Json{{"role", "User"}, {"content", "x"}}})
                  .empty());
}

TEST(EngineMessages, LearnerMessagesHoldOneTextPart) {
  // Content that is an array or missing still yields a message, with empty text, so a learner turn
  // is not lost. The three in a row also stay three, since only adjacent tool results are joined.
  auto out = convert({Json{{"role", "user"}, {"content", "hello"}}, Json{{"role", "user"}, {"content", {"a"}}},
                      Json{{"role", "user"}}});
  ASSERT_EQ(out.size(), 3u);
  for (const auto& m : out) {
    EXPECT_EQ(m.role, MessageRole::user);
    ASSERT_EQ(m.parts.size(), 1u);
  }
  EXPECT_EQ(std::get<TextPart>(out[0].parts[0]).text, "hello");
  EXPECT_EQ(std::get<TextPart>(out[1].parts[0]).text, "");
  EXPECT_EQ(std::get<TextPart>(out[2].parts[0]).text, "");
}

TEST(EngineMessages, AssistantBlocksInOrder) {
  // Nine blocks give six parts. The image, the bare string and the block whose type is a number
  // are dropped; a known block with a missing or mistyped field is kept with that field empty.
  Json assistant = {{"role", "assistant"},
                    {"content",
                     {{{"type", "thinking"}, {"text", "let me see"}},
                      {{"type", "thinking"}, {"thinking", "under the wrong key"}},
                      {{"type", "text"}, {"text", "Hi"}},
                      {{"type", "image"}, {"mediaType", "image/png"}, {"dataBase64", "AA=="}},
                      Json("stray"),
                      {{"type", 3}},
                      {{"type", "toolCall"}, {"id", "c1"}, {"name", "quiz"}, {"arguments", {{"question", "Q"}}}},
                      {{"type", "toolCall"}, {"id", "c2"}, {"name", "probe"}},
                      {{"type", "toolCall"}, {"id", 7}, {"name", "x"}, {"arguments", "{\"a\":1}"}}}}};
  auto out = convert({assistant});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].role, MessageRole::assistant);
  const auto& parts = out[0].parts;
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(std::get<ThinkingPart>(parts[0]).text, "let me see");
  // An absent signature stays unset, which differs from an empty one.
  EXPECT_FALSE(std::get<ThinkingPart>(parts[0]).signature);
  // The text is read from `text` only, so words stored under `thinking` are not picked up.
  EXPECT_EQ(std::get<ThinkingPart>(parts[1]).text, "");
  EXPECT_EQ(std::get<TextPart>(parts[2]).text, "Hi");
  EXPECT_EQ(std::get<ToolCallPart>(parts[3]).arguments, Json({{"question", "Q"}}));
  EXPECT_EQ(std::get<ToolCallPart>(parts[4]).id, "c2");
  EXPECT_TRUE(std::get<ToolCallPart>(parts[4]).arguments.is_null());
  // Arguments are copied as they are: a JSON string stays a string.
  EXPECT_EQ(std::get<ToolCallPart>(parts[5]).arguments, Json("{\"a\":1}"));
  EXPECT_EQ(std::get<ToolCallPart>(parts[5]).id, "");

  // No content, or content that is not an array: the message is kept, empty.
  out = convert({Json{{"role", "assistant"}}, Json{{"role", "assistant"}, {"content", "text"}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].parts.empty());
  EXPECT_TRUE(out[1].parts.empty());
}

TEST(EngineMessages, ToolResultsOfOneStepShareAUserMessage) {
  Json learner = {{"role", "user"}, {"content", "go on"}};
  Json assistant = {{"role", "assistant"}, {"content", Json::array()}};
  // Nine entries give six messages: the assistant, a to c together, the learner, d and e together,
  // the assistant, then f alone. Each run of results ends at the next learner or assistant entry.
  auto out = convert({assistant, result("a"), result("b"), result("c"), learner, result("d"), result("e"),
                      assistant, result("f")});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1].role, MessageRole::user);
  ASSERT_EQ(out[1].parts.size(), 3u);
  EXPECT_EQ(result_at(out[1], 0).tool_call_id, "a");
  EXPECT_EQ(result_at(out[1], 2).tool_call_id, "c");
  // A learner message is never merged with results, and splits the results around it.
  ASSERT_EQ(out[2].parts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TextPart>(out[2].parts[0]));
  ASSERT_EQ(out[3].parts.size(), 2u);
  EXPECT_EQ(result_at(out[3], 0).tool_call_id, "d");
  EXPECT_EQ(result_at(out[5], 0).tool_call_id, "f");

  // A result first in the transcript opens its own message.
  out = convert({result("x"), result("y")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].parts.size(), 2u);
}

TEST(EngineMessages, ToolResultContentAndFlags) {
  // Seven blocks, of which five survive: the thinking block and the one without a type are
  // dropped. An image missing its media type, or holding a number there, becomes `image/png`,
  // while an empty string is kept because it is a string. Missing image data becomes empty text.
  Json content = {{{"type", "text"}, {"text", "ok"}},
                  {{"type", "image"}, {"dataBase64", "AA=="}},
                  {{"type", "image"}, {"mediaType", 5}, {"dataBase64", "AB=="}},
                  {{"type", "image"}, {"mediaType", ""}},
                  {{"type", "image"}, {"mediaType", "image/jpeg"}, {"dataBase64", "AC=="}},
                  {{"type", "thinking"}, {"text", "skipped"}},
                  {{"text", "no type"}}};
  // Three results in a row land in one message, so they are read as parts 0, 1 and 2. The last has
  // no id, and content that is not an array counts as none.
  auto out = convert({result("a", content, true), result("b", content, "true"),
                      Json{{"role", "toolResult"}, {"content", "not an array"}}});
  ASSERT_EQ(out.size(), 1u);
  const auto& first = result_at(out[0], 0);
  EXPECT_EQ(first.tool_name, "quiz");
  EXPECT_TRUE(first.is_error);
  ASSERT_EQ(first.content.size(), 5u);
  EXPECT_EQ(std::get<ToolResultText>(first.content[0]).text, "ok");
  EXPECT_EQ(std::get<ToolResultImage>(first.content[1]).media_type, "image/png");
  EXPECT_EQ(std::get<ToolResultImage>(first.content[1]).data, "AA==");
  EXPECT_EQ(std::get<ToolResultImage>(first.content[2]).media_type, "image/png");
  EXPECT_EQ(std::get<ToolResultImage>(first.content[3]).media_type, "");
  EXPECT_EQ(std::get<ToolResultImage>(first.content[3]).data, "");
  EXPECT_EQ(std::get<ToolResultImage>(first.content[4]).media_type, "image/jpeg");
  EXPECT_FALSE(result_at(out[0], 1).is_error);  // the text "true" is not a boolean
  const auto& bare = result_at(out[0], 2);
  EXPECT_EQ(bare.tool_call_id, "");
  EXPECT_TRUE(bare.content.empty());
  EXPECT_FALSE(bare.is_error);
}

TEST(EngineMessages, LeavesTheInputAsItWas) {
  std::vector<Json> transcript = {Json{{"role", "assistant"},
                                       {"content", {{{"type", "toolCall"}, {"id", "c"}, {"name", "n"},
                                                     {"arguments", {{"k", {1, 2}}}}}}}}};
  // The copy is taken before converting, so the final check sees a change made by the conversion
  // or by the edit of its output. Writing `k` in the output would show up in the transcript if the
  // two shared the arguments.
  const std::vector<Json> before = transcript;
  auto out = to_engine_messages(transcript);
  std::get<ToolCallPart>(out[0].parts[0]).arguments["k"] = 0;
  EXPECT_EQ(transcript, before);
}

// Every field of the messages, as text, to compare two conversions.
std::string described(const std::vector<EngineMessage>& messages) {
  std::string out;
  for (const auto& message : messages) {
    out += message.role == MessageRole::user ? "user:" : "assistant:";
    for (const auto& part : message.parts) {
      if (const auto* text = std::get_if<TextPart>(&part)) out += " text[" + text->text + "]";
      if (const auto* thinking = std::get_if<ThinkingPart>(&part)) out += " thinking[" + thinking->text + "]";
      if (const auto* call = std::get_if<ToolCallPart>(&part)) {
        out += " call[" + call->id + "," + call->name + "," + call->arguments.dump() + "]";
      }
      if (const auto* result = std::get_if<ToolResultPart>(&part)) {
        // A result with text and an image reads ` result[c1,quiz,text:ok,image:image/jpeg:AAAA]`;
        // a failed one without content reads ` result[c2,quiz,error]`.
        out += " result[" + result->tool_call_id + "," + result->tool_name + (result->is_error ? ",error" : "");
        for (const auto& item : result->content) {
          if (const auto* text = std::get_if<ToolResultText>(&item)) out += ",text:" + text->text;
          if (const auto* image = std::get_if<ToolResultImage>(&item)) out += ",image:" + image->media_type + ":" + image->data;
        }
        out += "]";
      }
    }
    // One line per message keeps the grouping visible: two results in one message read differently
    // from the same results in two messages.
    out += "\n";
  }
  return out;
}

TEST(EngineMessages, AGivenAwayTranscriptConvertsAsARetainedOne) {
  const std::vector<Json> transcript = {
      Json{{"role", "user"}, {"content", "What is light?"}},
      Json{{"role", "assistant"},
           {"content", {{{"type", "thinking"}, {"text", "recall"}}, {{"type", "text"}, {"text", "A wave."}},
                        {{"type", "toolCall"}, {"id", "c1"}, {"name", "quiz"}, {"arguments", {{"k", {1, 2}}}}},
                        {{"type", "toolCall"}, {"id", "c2"}, {"name", "note"}}, {{"type", "other"}}}}},
      result("c1", Json::array({{{"type", "text"}, {"text", "ok"}},
                                {{"type", "image"}, {"mediaType", "image/jpeg"}, {"dataBase64", "AAAA"}}})),
      result("c2", Json::array(), true),
      Json{{"role", "custom"}, {"content", "skipped"}},
      Json{{"role", "user"}, {"content", 7}},
  };
  // A separate copy is given away, so `transcript` still holds its full value for the second
  // conversion, whichever call is evaluated first.
  std::vector<Json> given = transcript;
  EXPECT_EQ(described(to_engine_messages(std::move(given))), described(to_engine_messages(transcript)));
}


// The turn builds its messages straight from the record: they must be what the JSON
// transcript gives, message for message, whatever the record holds.
TEST(EngineMessages, TheRecordConvertsAsItsJsonTranscript) {
  const std::vector<std::string> transcripts = {
      "[]",
      // Compaction (its summary first, the kept tail), a quote and an attachment note, closing
      // results for unanswered calls (an aborted reply's too), the model's notes.
      R"([{"role":"user","id":"m1","content":"old"},
          {"role":"custom","id":"k1","customType":"compaction","content":"S","details":{"firstKeptMessageId":"m3"}},
          {"role":"user","id":"m3","content":"T","quote":{"messageId":"m1","text":"A\nB"},"attachmentIds":["att_1"]},
          {"role":"assistant","id":"m4","stopReason":"toolUse","content":[
            {"type":"thinking","text":"hm","signature":"s"},{"type":"text","text":"Look."},
            {"type":"toolCall","id":"c1","name":"a","arguments":{"k":[1,2]}},{"type":"toolCall","id":"c2","name":"b"},
            {"type":"image","data":"x"},["odd"],{"type":"text"}]},
          {"role":"toolResult","id":"m5","toolCallId":"c1","toolName":"a","isError":true,"content":[
            {"type":"text","text":"ok"},{"type":"image","mediaType":"image/jpeg","dataBase64":"AAAA"},
            {"type":"image","dataBase64":"BBBB"},{"type":"thinking","text":"no"},{"type":"toolCall","id":"x","name":"y"}]},
          ["raw"],
          {"role":"assistant","id":"m7","stopReason":"aborted","content":[{"type":"toolCall","id":"c4","name":"d"}]},
          {"role":"custom","id":"k2","customType":"practice-thinking","content":"thinking"},
          {"role":"custom","id":"k3","customType":"problem-dismissed","content":"no"}])",
      // Elements this build does not read as records go through as stored: a raw user turn, a
      // raw tool result between typed ones (results of one step share a message), an unknown role.
      R"([{"role":"user","id":"u","content":"Q"},
          {"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c1","name":"a"},{"type":"toolCall","id":"c2","name":"b"}]},
          {"role":"toolResult","id":"r1","toolCallId":"c1","toolName":"a","content":[{"type":"text","text":"1"}]},
          {"role":"toolResult","toolCallId":"c2","content":[{"type":"text","text":"2"}]},
          {"role":"user","content":7},
          {"role":"system","content":"x"},
          {"role":"assistant","id":"b","errorMessage":"boom","content":[]},
          {"role":"user","id":"v","content":"again"}])",
  };
  // Its id matches the one in the second transcript's `attachmentIds`, so the learner message m3
  // has a record for its note to count.
  store::attachments::AttachmentRecord attachment;
  attachment.id = "att_1";
  attachment.name = "a";
  attachment.path = "p";
  // Writes its inputs into the note, for example `NOTE 1 pdf`, so a wrong count of records or a
  // lost flag on one path changes the compared text.
  auto note = [](const std::vector<const store::attachments::AttachmentRecord*>& records, bool pdf) {
    return "NOTE " + std::to_string(records.size()) + (pdf ? " pdf" : "");
  };
  for (const std::string& messages : transcripts) {
    SCOPED_TRACE(messages);
    store::session::SessionRecord session = corvanel::testing::session_from_messages(messages);
    session.attachments.items.push_back(attachment);
    for (bool pdf : {false, true}) {
      // The left side goes from the record directly, the right side through the JSON transcript. A
      // change to what either path drops, joins or adds must be made in the other too, or this
      // comparison fails.
      EXPECT_EQ(described(engine_transcript(session, pdf, note)),
                described(to_engine_messages(store::session::build_model_transcript(session, pdf, note))));
    }
    EXPECT_EQ(described(engine_transcript(session, true)),
              described(to_engine_messages(store::session::build_model_transcript(session, true))));
  }
}

// A stored chat whose summary is followed by a kept tail that begins with a learner message,
// with a reply that failed before it sent anything between two learner messages and a note for
// the model after a step's results, reaches every wire in turns that alternate.
TEST(EngineMessages, AStoredChatReachesEveryWireInAlternatingTurns) {
  // The compaction entry is stored last but its summary S goes first, and `firstKeptMessageId`
  // drops m1 and m2. The failed reply m4 has no content and must vanish, which leaves S, kept and
  // again as neighbours. The note k2 comes right after the result in m7, a second place where
  // turns could collide.
  const store::session::SessionRecord session = corvanel::testing::session_from_messages(
      R"([{"role":"user","id":"m1","content":"old"},
          {"role":"assistant","id":"m2","stopReason":"stop","content":[{"type":"text","text":"old answer"}]},
          {"role":"user","id":"m3","content":"kept"},
          {"role":"assistant","id":"m4","stopReason":"error","errorMessage":"unreachable","content":[]},
          {"role":"user","id":"m5","content":"again"},
          {"role":"assistant","id":"m6","stopReason":"toolUse","content":[{"type":"toolCall","id":"c1","name":"a"}]},
          {"role":"toolResult","id":"m7","toolCallId":"c1","toolName":"a","content":[{"type":"text","text":"1"}]},
          {"role":"custom","id":"k2","customType":"practice-thinking","content":"a note"},
          {"role":"custom","id":"k1","customType":"compaction","content":"S","details":{"firstKeptMessageId":"m3"}}])");
  engine::EngineRequest request;
  request.messages = engine_transcript(session, true);
  engine::ModelSpec spec;
  spec.id = "m";
  spec.max_output_tokens = 4096;
  const Json chat = providers::openai::build_chat_completions_request(spec, request);
  const Json anthropic = providers::anthropic::build_anthropic_request(spec, request);
  const Json responses = providers::chatgpt::build_responses_request("m", request);
  // Each checker returns nullopt when the turns alternate and a fault otherwise. There is one per
  // wire because the three requests lay out their messages differently.
  EXPECT_EQ(corvanel::testing::chat_completions_alternation_fault(chat), std::nullopt) << chat.dump();
  EXPECT_EQ(corvanel::testing::anthropic_alternation_fault(anthropic), std::nullopt) << anthropic.dump();
  EXPECT_EQ(corvanel::testing::responses_alternation_fault(responses), std::nullopt) << responses.dump();
  // The three user texts become one message, joined in order by blank lines, with no trace of the
  // failed reply or of the old messages.
  EXPECT_EQ(chat["messages"][0]["content"], "S\n\nkept\n\nagain");
}

// A step's transcript is its serving model's: another model's thinking loses its seal (a
// signature holds only for the model that made it; a reply naming no model is another's), a
// message of an unknown form after a reply leaves that reply's seal alone, and a `read` result's
// image goes as what the tool answers in omit mode when the model takes none or the step omits it.
TEST(EngineMessages, TheTranscriptIsTheServingModelsOwn) {
  // Three replies with three seals: a1 from claude-a, a2 from claude-b, and a3, which names no
  // model. The entry with the role mystery sits right after a2 to show that it does not disturb
  // that reply's seal.
  const auto session = corvanel::testing::session_from_messages(R"([
    {"role":"user","id":"u1","content":"Look at my photo."},
    {"role":"assistant","id":"a1","provider":"anthropic-api","model":"claude-a","content":[
      {"type":"thinking","text":"first","signature":"sig-a"},
      {"type":"toolCall","id":"c1","name":"read","arguments":{"path":"att_1/p.png"}}],"stopReason":"toolUse"},
    {"role":"toolResult","id":"t1","toolCallId":"c1","toolName":"read","content":[
      {"type":"text","text":"att_1/p.png: image (image/png, 70 bytes) attached."},
      {"type":"image","mediaType":"image/png","dataBase64":"iVBOR"}],
     "details":{"path":"att_1/p.png","image":"image/png","bytes":70},"isError":false},
    {"role":"assistant","id":"a2","provider":"anthropic-api","model":"claude-b","content":[
      {"type":"thinking","text":"second","signature":"sig-b"},{"type":"text","text":"I see it."}],"stopReason":"stop"},
    {"role":"mystery","id":"x1"},
    {"role":"assistant","id":"a3","content":[{"type":"thinking","text":"unnamed","signature":"sig-old"}],"stopReason":"stop"}
  ])");
  auto seals = [](const std::vector<EngineMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
      for (const auto& part : message.parts) {
        if (const auto* thinking = std::get_if<ThinkingPart>(&part)) out.push_back(thinking->signature.value_or("-"));
      }
    }
    return out;
  };
  // Lists result texts in order and marks each image as `<image>`, so a replaced image shows as a
  // change in both count and text.
  auto result_texts = [](const std::vector<EngineMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
      for (const auto& part : message.parts) {
        const auto* result = std::get_if<ToolResultPart>(&part);
        if (result == nullptr) continue;
        for (const auto& item : result->content) {
          if (const auto* text = std::get_if<ToolResultText>(&item)) out.push_back(text->text);
          if (std::holds_alternative<ToolResultImage>(item)) out.push_back("<image>");
        }
      }
    }
    return out;
  };
  // Both models share one provider name, so the model id alone must decide whose seals are kept.
  const engine::EngineDescriptor b{"anthropic-api", "claude-b", "Claude B"};
  // Serving claude-b keeps only the middle seal: a1 belongs to claude-a, and a3 cannot be matched
  // to any model.
  EXPECT_EQ(seals(engine_transcript(session, true, {}, {b, true, {}})), (std::vector<std::string>{"-", "sig-b", "-"}));
  EXPECT_EQ(seals(engine_transcript(session, true, {}, {engine::EngineDescriptor{"anthropic-api", "claude-a", "A"}, true, {}})),
            (std::vector<std::string>{"sig-a", "-", "-"}));
  // With no serving model given, no reply counts as another's and all three seals go through.
  EXPECT_EQ(seals(engine_transcript(session, true)), (std::vector<std::string>{"sig-a", "sig-b", "sig-old"}));

  const std::vector<std::string> attached{"att_1/p.png: image (image/png, 70 bytes) attached.", "<image>"};
  // Omission replaces the whole result content: one text takes the place of both the attached line
  // and the image.
  const std::vector<std::string> omitted{
      "att_1/p.png is an image (image/png). The active model does not accept image input, so the image will be "
      "omitted from the request."};
  // The second member says whether the model takes images, the third which results the step omits.
  // That list holds record ids: `t1` is the tool result's own id, not its call id `c1`. `t9`
  // matches no record, so the image stays.
  EXPECT_EQ(result_texts(engine_transcript(session, true, {}, {b, true, {}})), attached);
  EXPECT_EQ(result_texts(engine_transcript(session, true, {}, {b, false, {}})), omitted);
  EXPECT_EQ(result_texts(engine_transcript(session, true, {}, {b, true, {"t1"}})), omitted);
  EXPECT_EQ(result_texts(engine_transcript(session, true, {}, {b, true, {"t9"}})), attached);
}

}  // namespace
}  // namespace corvanel::agents::turn
