#include "store/session/model_transcript.h"
#include "store/session/quotes.h"
#include "store/session/record_json.h"
#include "store/session/transcript_measures.h"

#include "support/session_records.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanel::store::session {
namespace {

using corvanel::testing::session_from_messages;

std::string compact(const std::vector<Json>& list) { return base::encode_json_compact(Json(list)); }

TEST(CompactionMarkers, InsertOnlyWhenTheBoundaryAdvances) {
  SessionRecord r = session_from_messages(R"([{"role":"user","id":"m1","content":"a"},{"role":"user","id":"m2","content":"b"},
      {"id":"m3","note":"raw"},{"role":"user","id":"m4","content":"d"}])");
  auto request = [](std::string kept, std::string summary = "sum") {
    return CompactionRequest{.tokens_before = 10, .marker_id = "k_" + kept, .summary = std::move(summary),
                             .first_kept_message_id = std::move(kept), .timestamp = "t", .model = std::nullopt};
  };
  EXPECT_TRUE(std::holds_alternative<compaction::DiscardedEmptySummary>(insert_compaction_marker(r, request("zz", " \n"))));
  EXPECT_TRUE(std::holds_alternative<compaction::UnknownKeptId>(insert_compaction_marker(r, request("zz"))));
  ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(r, request("m3"))));  // raw id found
  EXPECT_TRUE(std::holds_alternative<compaction::SkippedNoAdvance>(insert_compaction_marker(r, request("m2"))));
  EXPECT_TRUE(std::holds_alternative<compaction::SkippedNoAdvance>(insert_compaction_marker(r, request("m3"))));
  ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(r, request("m4"))));
  auto latest = latest_compaction_marker(r);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->marker->id, "k_m4");
  EXPECT_EQ(latest->details.first_kept_message_id, "m4");
  EXPECT_EQ(latest->marker->content, std::string(kCompactionPreamble) + "\n\nsum");
  EXPECT_EQ(base::encode_json_compact(*latest->marker->details),
            R"({"firstKeptMessageId":"m4","tokensBefore":10,"at":"t"})");
}

TEST(TranscriptMeasures, ContextTokensQuoteAttachmentsAndTitles) {
  EXPECT_EQ(context_tokens_in_use(session_from_messages("[]"), 4000), 4000u);
  SessionRecord r = session_from_messages(R"([{"role":"user","id":"m1","content":"a"},
      {"role":"assistant","id":"m2","usage":{"inputTokens":1000,"outputTokens":200,"cacheReadTokens":50,"cacheWriteTokens":5}}])");
  EXPECT_EQ(context_tokens_in_use(r, 4000), 1255u);
  SessionRecord estimate = session_from_messages(R"([{"role":"assistant","id":"m2","usage":{"outputTokens":200}}])");
  // [{"role":"assistant","content":[],"usage":{"outputTokens":200}}] is 61 bytes.
  EXPECT_EQ(context_tokens_in_use(estimate, 1), 61u / 4 + 1);
  // Counts near the top of the range (a hand-edited file, a provider's bogus report) must not
  // wrap around to a small context that is never compacted.
  SessionRecord huge = session_from_messages(R"([{"role":"assistant","id":"m2",
      "usage":{"inputTokens":18446744073709551615,"outputTokens":10,"cacheReadTokens":5}}])");
  EXPECT_EQ(context_tokens_in_use(huge, 4000), std::numeric_limits<std::uint64_t>::max());

  UserMessage m;
  m.extra.emplace("quote", Json{{"messageId", "x"}, {"text", "q"}, {"context", 5}});
  m.extra.emplace("intent", "explain");
  m.extra.emplace("attachmentIds", Json::array({"a", 1, "b"}));
  ASSERT_TRUE(message_quote(m));
  EXPECT_EQ(message_quote(m)->context, "");
  EXPECT_TRUE(quote_intent_is_explain(m));
  EXPECT_EQ(message_attachment_ids(m), (std::vector<std::string_view>{"a", "b"}));

  EXPECT_EQ(title_from_text("  two \n\t words "), "two words");
  EXPECT_EQ(title_from_text(std::string(80, 'x')), std::string(72, 'x'));
  EXPECT_EQ(title_from_text(std::string(35, 'a') + " " + std::string(34, 'b') + " ccc"),
            std::string(35, 'a') + " " + std::string(34, 'b'));
}

TEST(RecordLookups, ToolCallsAndTextPairs) {
  SessionRecord r = session_from_messages(R"([{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c1","name":"n1"},
      {"type":"text","text":"x"},{"type":"toolCall","id":"c2","name":"n2","arguments":{"q":1}}]}])");
  const auto& blocks = std::get<AssistantMessage>(r.messages[0]).content;
  ASSERT_EQ(tool_calls_of(blocks).size(), 2u);
  EXPECT_EQ(tool_calls_of(blocks)[0].arguments, nullptr);
  EXPECT_EQ(unanswered_tool_calls(blocks, {}).size(), 2u);
  auto open = unanswered_tool_calls(blocks, {"c1"});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, "c2");
  auto pairs = object_to_text_pairs(Json{{"b", "x"}, {"a", 5}, {"c", Json{{"k", true}}}, {"d", nullptr}});
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"b", "x"}, {"a", "5"}, {"c", R"({"k":true})"},
                                                                     {"d", "null"}}));
}

TEST(ModelTranscript, CompactionNotesClosingResultsAndLearnerText) {
  const SessionRecord r = session_from_messages(R"([
    {"role":"user","id":"m1","content":"old"},
    {"role":"custom","id":"k0","customType":"compaction","content":"first summary","details":{"firstKeptMessageId":"m1"}},
    {"role":"user","id":"m3","content":"T","intent":"explain","quote":{"messageId":"m1","text":"A\r\nB\n"},"attachmentIds":["zz",1,"att_1"],"timestamp":"t"},
    {"role":"custom","id":"k1","customType":"compaction","content":"S","details":{"firstKeptMessageId":"m3"}},
    {"role":"assistant","id":"m4","contextWindow":9,"stopReason":"toolUse","content":[{"type":"toolCall","id":"c1","name":"a"},{"type":"toolCall","id":"c2","name":"b"},{"type":"toolCall","id":"c3","name":"c"}]},
    {"role":"toolResult","id":"m5","toolCallId":"c1","toolName":"a","details":{"x":1}},
    ["raw"],
    {"role":"toolResult","id":"m6","toolCallId":"c3","toolName":"c"},
    {"role":"assistant","id":"m7","stopReason":"aborted","content":[{"type":"toolCall","id":"c4","name":"d"}]},
    {"role":"custom","id":"k2","customType":"practice-thinking","content":"thinking"},
    {"role":"custom","id":"k3","customType":"Practice-thinking","content":"no"},
    {"role":"custom","id":"k4","customType":"problem-dismissed","content":"no"}
  ])");
  const std::string interrupted = std::string(kInterruptedToolText);
  auto note = [](const std::vector<const attachments::AttachmentRecord*>& records, bool pdf) {
    return "NOTE " + std::to_string(records.size()) + (pdf ? " pdf" : "");
  };
  SessionRecord with_attachment = r;
  attachments::AttachmentRecord att;
  att.id = "att_1";
  att.name = "a";
  att.path = "p";
  with_attachment.attachments.items.push_back(att);
  EXPECT_EQ(compact(build_model_transcript(with_attachment, false, note)),
            R"([{"role":"user","content":"S"},)"
            R"({"role":"user","content":"> A\n> B\n\nT\n\nNOTE 1","timestamp":"t"},)"
            R"({"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"a","arguments":null},)"
            R"({"type":"toolCall","id":"c2","name":"b","arguments":null},{"type":"toolCall","id":"c3","name":"c","arguments":null}],"stopReason":"toolUse"},)"
            R"({"role":"toolResult","toolCallId":"c1","toolName":"a","content":[],"isError":false},)"
            R"({"role":"toolResult","toolCallId":"c2","toolName":"b","content":[{"type":"text","text":")" +
                interrupted + R"("}],"isError":false},)"
            R"(["raw"],)"
            R"({"role":"toolResult","toolCallId":"c3","toolName":"c","content":[],"isError":false},)"
            R"({"role":"assistant","content":[{"type":"toolCall","id":"c4","name":"d","arguments":null}],"stopReason":"aborted"},)"
            R"({"role":"user","content":"thinking"}])");
  // No attachment of the session named: the learner text keeps only the quote.
  EXPECT_EQ(build_model_transcript_default(r, note)[1]["content"], "> A\n> B\n\nT");
  EXPECT_TRUE(build_model_transcript(session_from_messages("[]"), true).empty());
}

}  // namespace
}  // namespace corvanel::store::session
