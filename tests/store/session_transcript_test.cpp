#include "store/session/model_transcript.h"
#include "store/session/quotes.h"
#include "store/session/record_json.h"
#include "store/session/image_tokens.h"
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

// A tight window's summary may replace the whole live context: the marker then names itself
// as the first message kept, and the model is given the summary and what follows the marker.
TEST(CompactionMarkers, AMarkerThatNamesItselfKeepsNothingBeforeIt) {
  SessionRecord r = session_from_messages(R"([{"role":"user","id":"m1","content":"a"},
      {"role":"assistant","id":"m2","content":[{"type":"text","text":"a long reply"}],"stopReason":"stop"}])");
  CompactionRequest all{.tokens_before = 10, .marker_id = "cmp_1", .summary = "sum", .first_kept_message_id = "cmp_1",
                        .timestamp = "t", .model = std::nullopt};
  ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(r, all)));
  EXPECT_EQ(live_context_start(r), 2u);
  auto sent = build_model_transcript_default(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["content"], std::string(kCompactionPreamble) + "\n\nsum");
  // The next one names itself too and moves on; naming the earlier marker does not.
  r.messages.push_back(session_from_messages(R"([{"role":"user","id":"m3","content":"b"}])").messages[0]);
  EXPECT_EQ(build_model_transcript_default(r).size(), 2u);
  all.first_kept_message_id = "cmp_1";
  all.marker_id = "cmp_2";
  EXPECT_TRUE(std::holds_alternative<compaction::SkippedNoAdvance>(insert_compaction_marker(r, all)));
  all.first_kept_message_id = "cmp_2";
  ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(r, all)));
  EXPECT_EQ(build_model_transcript_default(r).size(), 1u);
  // An empty transcript has nothing to fold.
  SessionRecord empty = session_from_messages("[]");
  EXPECT_TRUE(std::holds_alternative<compaction::UnknownKeptId>(insert_compaction_marker(empty, all)));
}

// The endpoint's counted prompt over the estimate of what its request held (the fixed part,
// the summary of then and the messages before the reply), below 1 too; a count sparser than 8
// bytes a token or denser than 1.6 is not taken.
// A photograph a tool returned (a 1 MB JPEG, 1.4 MB of base64) is estimated as a page, as a
// request's estimate counts it, beside the rest of its message's JSON.
TEST(TranscriptMeasures, AToolResultsImageIsEstimatedAsAPage) {
  auto result = [](const std::string& blocks) {
    return session_from_messages(R"([{"role":"toolResult","id":"t1","toolCallId":"call_1","toolName":"read","content":[)" +
                                 blocks + R"(],"isError":false}])");
  };
  const SessionRecord text_only = result(R"({"type":"text","text":"notes.jpg"})");
  const SessionRecord photo = result(R"({"type":"text","text":"notes.jpg"},{"type":"image","mediaType":"image/jpeg","dataBase64":")" +
                                     std::string(1'400'000, 'A') + R"("})");
  const std::uint64_t without = estimated_message_tokens(text_only.messages.at(0));
  const std::uint64_t with = estimated_message_tokens(photo.messages.at(0));
  EXPECT_GE(with, without + kImagePromptTokens);
  EXPECT_LE(with, without + kImagePromptTokens + 20);  // the image block's own keys
}

// A message's estimate is counted from its record without writing it out: the bytes are what
// its JSON value's dump() writes, a tool result's images a page each, and a message that dump()
// refuses (a text that is not UTF-8) counts nothing.
TEST(TranscriptMeasures, AMessagesEstimateIsTheBytesItsJsonDumps) {
  SessionRecord r = session_from_messages(R"([
    {"role":"user","id":"u1","content":"Why is \"light\" a wave?\n\tSay → é 🙂 \u0001","timestamp":"t",
     "intent":"explain","quote":{"messageId":"a0","text":"wave","context":"x"},"attachmentIds":["f1"]},
    {"role":"assistant","id":"a1","content":[{"type":"thinking","text":"hm","signature":"sig"},
     {"type":"text","text":"Light \\ waves"},{"type":"toolCall","id":"c1","name":"search",
     "arguments":{"q":"a \"b\"","n":3,"w":[0.5,1e-05,-2.0,1e+300],"deep":{"e":[[],{}]},"t":true,"z":null}},
     {"type":"future","x":1}],"provider":"p","model":"m","stopReason":"toolUse",
     "usage":{"inputTokens":1300,"outputTokens":40,"cost":0.00125},"contextWindow":8192,"later":{"k":[1,2]}},
    {"role":"toolResult","id":"t1","toolCallId":"c1","toolName":"read","content":[{"type":"text","text":"page"},
     {"type":"image","mediaType":"image/png","dataBase64":"QUJDRA=="}],"details":{"pages":[1,2]},"isError":false},
    {"role":"custom","id":"k1","customType":"compaction","content":"summary","display":true,
     "details":{"firstKeptMessageId":"u1","tokensBefore":12}},
    {"role":"somethingNew","id":"n1","content":{"a":"b"}},
    {"role":"assistant","id":"a2","content":[],"stopReason":"error","errorMessage":"too small",
     "contextRefusal":{"window":2000,"promptTokens":2500,"statedWindow":8192,"estimatedTokens":1600}}
  ])");
  auto& learner = std::get<UserMessage>(r.messages.emplace_back(std::get<UserMessage>(r.messages[0])));
  learner.content += "\xff";  // dump() throws on it
  ASSERT_EQ(r.messages.size(), 7u);
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    std::uint64_t expected = 0;
    try {
      std::size_t bytes = stored_message_to_json_value(r.messages[i]).dump().size();
      std::uint64_t images = 0;
      if (const auto* result = std::get_if<ToolResultMessage>(&r.messages[i])) {
        bytes -= std::string("QUJDRA==").size();
        images = result->content.size() - 1;
      }
      expected = bytes / 4 + images * kImagePromptTokens;
    } catch (const Json::exception&) {
      expected = 0;
    }
    EXPECT_EQ(estimated_message_tokens(r.messages[i]), expected) << i;
    if (i + 1 < r.messages.size()) {
      EXPECT_GT(expected, 0u) << i;
    }
  }
  EXPECT_EQ(estimated_message_tokens(r.messages.back()), 0u);
}

// A long chat's measures cost one estimate of each message they reach: the scale over the
// newest replies (each taking the context before it), the live context and the tail ranges
// compaction reads, on a chat of thousands of messages and several summaries whose replies'
// counts are all taken or all passed over. Each measure also equals its sum taken message by
// message from where the context before it starts.
TEST(TranscriptMeasures, AChatsMeasuresEstimateEachMessageOnce) {
  constexpr int kTurns = 2'000;
  for (const char* prompt : {"1", "1800"}) {  // every count passed over (far from its estimate), or taken
    std::string messages = "[";
    for (int n = 0; n < kTurns; ++n) {
      const std::string id = std::to_string(n);
      messages += (n ? "," : "") + std::string(R"({"role":"user","id":"q)") + id + R"(","content":"question )" + id +
                  R"("},{"role":"assistant","id":"r)" + id + R"(","content":[{"type":"text","text":"answer )" + id +
                  R"("}],"stopReason":"stop","usage":{"inputTokens":)" + prompt + "}}";
    }
    SessionRecord chat = session_from_messages(messages + "]");
    // Summaries kept from a message, from one that does not exist, and from the marker itself.
    for (auto [at, kept] : {std::pair{1'000, "q400"}, {2'000, "gone"}, {3'000, "q1300"}, {3'600, "self"}}) {
      const std::string marker_id = "cmp_" + std::to_string(at);
      SessionRecord before{.id = chat.id};
      for (int i = 0; i < at; ++i) before.messages.push_back(chat.messages[static_cast<std::size_t>(i)]);
      CompactionRequest request{.tokens_before = 1, .marker_id = marker_id, .summary = std::string(400, 's'),
                                .first_kept_message_id = std::string(kept) == "self" ? marker_id : kept,
                                .timestamp = "t", .model = std::nullopt};
      if (std::string(kept) == "gone") {
        // A kept id that names nothing: its marker is made by hand, as an older build wrote one.
        request.first_kept_message_id = "q450";
        ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(before, request)));
        auto& marker = std::get<MarkerMessage>(before.messages.back());
        (*marker.details)["firstKeptMessageId"] = "gone";
      } else {
        ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(before, request)));
      }
      for (std::size_t i = static_cast<std::size_t>(at); i < chat.messages.size(); ++i) {
        before.messages.push_back(chat.messages[i]);
      }
      chat = std::move(before);
    }
    const std::size_t size = chat.messages.size();
    ASSERT_EQ(size, 2u * kTurns + 4);

    const std::uint64_t start = messages_estimated();
    const TranscriptEstimates estimates(chat);
    const auto fitting = fitting_token_scale(estimates, 1'000);
    const std::uint64_t live = estimates.live_context();
    const double scale = prompt_token_scale(estimates, 1'000, 200'000, RefusedCounts::passed_over);
    const std::uint64_t tail = estimates.sent(size / 2, size);
    EXPECT_LE(messages_estimated() - start, size) << prompt;
    // Each on its own reads the chat once too.
    const std::uint64_t alone = messages_estimated();
    EXPECT_EQ(fitting_token_scale(chat, 1'000), fitting);
    EXPECT_EQ(prompt_token_scale(chat, 1'000, 200'000, RefusedCounts::passed_over), scale);
    EXPECT_LE(messages_estimated() - alone, 2 * size) << prompt;
    EXPECT_EQ(fitting.has_value(), std::string(prompt) != "1") << prompt;

    // The measures, summed message by message.
    auto sum = [&](std::size_t begin, std::size_t end) {
      std::uint64_t total = 0;
      for (std::size_t i = begin; i < end; ++i) {
        if (!is_compaction_marker(chat.messages[i])) total += estimated_message_tokens(chat.messages[i]);
      }
      return total;
    };
    EXPECT_EQ(tail, sum(size / 2, size));
    EXPECT_EQ(live, live_context_estimate(chat));
    const auto self = message_index(chat, "cmp_3600").value();
    EXPECT_EQ(live, std::get<MarkerMessage>(chat.messages[self]).content.size() / 4 + sum(self, size));
    for (const char* id : {"q10", "r950", "r1100", "q1500", "r1700", "r1850"}) {
      const std::size_t at = message_index(chat, id).value();
      std::size_t marker = at;
      while (marker-- > 0 && !is_compaction_marker(chat.messages[marker])) {
      }
      std::uint64_t expected = sum(0, at);
      if (marker < at) {
        const auto& newest = std::get<MarkerMessage>(chat.messages[marker]);
        const auto kept = message_index(chat, std::string((*newest.details)["firstKeptMessageId"]));
        expected = kept ? newest.content.size() / 4 + sum(*kept, at) : sum(0, at);
      }
      EXPECT_EQ(estimates.context_before(at), expected) << id;
    }
  }
}

TEST(TranscriptMeasures, PromptTokenScaleComparesTheCountedPromptWithItsEstimate) {
  const std::string question = R"({"role":"user","id":"m1","content":")" + std::string(3'964, 'q') + R"("})";
  const std::uint64_t question_tokens =
      estimated_message_tokens(session_from_messages("[" + question + "]").messages[0]);
  ASSERT_EQ(question_tokens, 1'000u);
  auto reply = [](std::string usage) {
    return R"({"role":"assistant","id":"m2","content":[],"stopReason":"stop","usage":)" + usage + "}";
  };
  struct Case {
    std::string usage;
    double scale;
  };
  const std::vector<Case> cases{
      {R"({"inputTokens":2500,"outputTokens":9})", 1.25},                        // 2,500 of 2,000 estimated
      {R"({"inputTokens":1500,"cacheReadTokens":700,"cacheWriteTokens":200})", 1.2},  // the cache counts too
      {R"({"inputTokens":1200})", 0.6},                                           // counted sparser: believed
      {R"({"inputTokens":4900})", 2.45},                                          // far, but a tokenizer's
      {R"({"inputTokens":7900})", kUncountedTokenScale},                          // denser than any tokenizer
      {R"({"inputTokens":90000})", kUncountedTokenScale},                         // a bogus count: not taken
      {R"({"inputTokens":900})", kUncountedTokenScale},                           // sparser than any tokenizer
      {R"({"inputTokens":400})", kUncountedTokenScale},                           // as bogus the other way
      {R"({"outputTokens":50})", kUncountedTokenScale},                           // no prompt reported
  };
  for (const auto& c : cases) {
    SessionRecord r = session_from_messages("[" + question + "," + reply(c.usage) + "]");
    EXPECT_DOUBLE_EQ(prompt_token_scale(r, 1'000), c.scale) << c.usage;
  }
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages("[]"), 1'000), kUncountedTokenScale);
  // After a compaction the request held the summary and the messages kept, not what was folded.
  SessionRecord r = session_from_messages("[" + question + "]");
  CompactionRequest all{.tokens_before = 1, .marker_id = "cmp_1", .summary = std::string(3'960, 's'),
                        .first_kept_message_id = "cmp_1", .timestamp = "t", .model = std::nullopt};
  ASSERT_TRUE(std::holds_alternative<compaction::Applied>(insert_compaction_marker(r, all)));
  const auto summary_tokens = std::get<MarkerMessage>(r.messages.back()).content.size() / 4;
  r.messages.push_back(session_from_messages("[" + reply(R"({"inputTokens":3000})") + "]").messages[0]);
  EXPECT_DOUBLE_EQ(prompt_token_scale(r, 1'000), 3000.0 / static_cast<double>(1'000 + summary_tokens));
}

// Counts that cannot be true are not taken, and the scale is the median of the newest replies
// that can: one absurd report (a prompt past the window that served it, or far from what was
// sent) decides nothing, so it cannot lock a tight window's chat for good.
TEST(TranscriptMeasures, PromptTokenScaleTakesNoCountThatCannotBeTrueAndRestsOnSeveralReplies) {
  auto question = [](int n) {
    return R"({"role":"user","id":"q)" + std::to_string(n) + R"(","content":")" + std::string(3'964, 'q') + R"("})";
  };
  auto reply = [](int n, std::string usage, std::string more = R"("stopReason":"stop")") {
    return R"({"role":"assistant","id":"r)" + std::to_string(n) + R"(","content":[],)" + more + R"(,"usage":)" + usage +
           "}";
  };
  const std::string first = "[" + question(1) + ",";
  // 2,500 counted of 2,000 estimated (1,000 fixed and the question).
  const std::string served = R"({"inputTokens":2500})";
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + reply(1, served) + "]"), 1'000, 8'192), 1.25);
  // The same count past the window that served it: not taken.
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + reply(1, served) + "]"), 1'000, 2'000),
                   kUncountedTokenScale);
  // A refused request served nothing, but its refusal named the prompt it counted: that count
  // is taken as a served reply's, though past the window, unless the caller passes refusals
  // over (the up-front refusal of a message). The estimate its record kept, when it kept one,
  // stands for the context before it. In a chat the build before wrote (the refused count as
  // usage, the endpoint's window as contextWindow), the count it kept as usage is not taken,
  // past its window or within it.
  const std::string refused = reply(1, R"({"inputTokens":0,"outputTokens":0})",
                                    R"("stopReason":"error","errorMessage":"too small",)"
                                    R"("contextRefusal":{"window":2000,"promptTokens":2500,"statedWindow":8192})");
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + refused + "]"), 1'000, 8'192), 1.25);
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + refused + "]"), 1'000, 8'192,
                                      RefusedCounts::passed_over),
                   kUncountedTokenScale);
  EXPECT_FALSE(counted_token_scale(session_from_messages(first + refused + "]"), 1'000, 8'192,
                                   RefusedCounts::passed_over));
  const std::string estimated = reply(1, R"({"inputTokens":0,"outputTokens":0})",
                                      R"("stopReason":"error","errorMessage":"too small","contextRefusal":)"
                                      R"({"window":2000,"promptTokens":2500,"estimatedTokens":1600})");
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + estimated + "]"), 1'000, 8'192), 2500.0 / 1600.0);
  // A refusal the turn answered (its reply now a marker out of view) teaches by the estimate it kept.
  SessionRecord answered = session_from_messages(first + estimated + "]");
  answered.messages.back() = answered_refusal_marker(std::get<AssistantMessage>(answered.messages.back()));
  EXPECT_DOUBLE_EQ(prompt_token_scale(answered, 1'000, 8'192), 2500.0 / 1600.0);
  for (const char* window : {"2000", "4096"}) {
    const std::string earlier = reply(1, served, std::string(R"("stopReason":"error","errorMessage":"too small","contextWindow":)") + window);
    EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + earlier + "]"), 1'000, 8'192), kUncountedTokenScale)
        << window;
  }
  // A served reply that records a window is judged by it.
  const std::string recorded = reply(1, served, R"("stopReason":"stop","contextWindow":2000)");
  EXPECT_DOUBLE_EQ(prompt_token_scale(session_from_messages(first + recorded + "]"), 1'000, 200'000),
                   kUncountedTokenScale);
  // The probe's absurd report, then an ordinary one: the ordinary one decides.
  SessionRecord absurd = session_from_messages(first + reply(1, R"({"inputTokens":1000000000000000000})") + "," +
                                               question(2) + "," + reply(2, R"({"inputTokens":3800})") + "]");
  const double estimate_then = 1'000.0 + static_cast<double>(estimated_message_tokens(absurd.messages[0]) +
                                                             estimated_message_tokens(absurd.messages[1]) +
                                                             estimated_message_tokens(absurd.messages[2]));
  EXPECT_DOUBLE_EQ(prompt_token_scale(absurd, 1'000, 8'192), 3800.0 / estimate_then);
  // With the ordinary one newest, the absurd one before it still decides nothing.
  SessionRecord absurd_last = session_from_messages(first + reply(1, served) + "," + question(2) +
                                                    "," + reply(2, R"({"inputTokens":1000000000000000000})") + "]");
  EXPECT_DOUBLE_EQ(prompt_token_scale(absurd_last, 1'000, 8'192), 1.25);
  // Three replies whose prompts are each 1,000 fixed and 1,000 per question before them (the
  // replies themselves estimate little): the middle ratio, not the newest one, is the scale.
  SessionRecord three = session_from_messages(first + reply(1, R"({"inputTokens":2200})") + "," + question(2) + "," +
                                              reply(2, R"({"inputTokens":3600})") + "," + question(3) + "," +
                                              reply(3, R"({"inputTokens":9000})") + "]");
  auto estimate_before = [&](std::size_t end) {
    std::uint64_t total = 1'000;
    for (std::size_t i = 0; i < end; ++i) total += estimated_message_tokens(three.messages[i]);
    return static_cast<double>(total);
  };
  const double ratios[] = {2200.0 / estimate_before(1), 3600.0 / estimate_before(3), 9000.0 / estimate_before(5)};
  ASSERT_LT(ratios[0], ratios[1]);
  ASSERT_LT(ratios[1], ratios[2]);
  ASSERT_LT(ratios[2], kDensestTokenScale);
  EXPECT_DOUBLE_EQ(prompt_token_scale(three, 1'000, 200'000), ratios[1]);
}

// The newest reply's reported context, unless its prompt cannot be true beside the window.
TEST(TranscriptMeasures, ReportedContextIsNotTakenPastTheWindowThatServedIt) {
  const std::string absurd = R"([{"role":"user","id":"q","content":"a"},
      {"role":"assistant","id":"r","stopReason":"stop","usage":{"inputTokens":1000000000000000000,"outputTokens":9}}])";
  EXPECT_EQ(reported_context_tokens(session_from_messages(absurd)), 1'000'000'000'000'000'009u);
  EXPECT_FALSE(reported_context_tokens(session_from_messages(absurd), 8'192));
  // A refusal reports nothing (the refused request served nothing): the estimate stands. Nor
  // does a refusal as the build before wrote it, with the refused count as usage.
  const std::string refused = R"([{"role":"user","id":"q","content":"a"},
      {"role":"assistant","id":"r","stopReason":"error","usage":{"inputTokens":0,"outputTokens":0},
       "contextRefusal":{"window":7168,"promptTokens":7297}}])";
  EXPECT_FALSE(reported_context_tokens(session_from_messages(refused), 7'168));
  EXPECT_FALSE(reported_context_tokens(session_from_messages(refused)));
  const std::string earlier = R"([{"role":"user","id":"q","content":"a"},
      {"role":"assistant","id":"r","stopReason":"error","contextWindow":7168,"usage":{"inputTokens":7297,"outputTokens":0}}])";
  EXPECT_FALSE(reported_context_tokens(session_from_messages(earlier), 7'168));
  EXPECT_LT(context_tokens_in_use(session_from_messages(earlier), 4'000), 4'100u);
}

// The window a refusal named holds only for the provider, model and endpoint it came from,
// under the model's window as it was stated then, and until the model is served a prompt
// larger than it; the newest refusal of the model that named a window decides.
TEST(TranscriptMeasures, AWindowARefusalNamedHoldsOnlyForItsModelAndUntilItLapses) {
  const ServingModel serving{"openai-compat", "m1", "http://127.0.0.1:8080/v1", 32'768};
  auto refusal = [](std::string record, std::string model = "m1") {
    return R"({"role":"assistant","id":"f","content":[],"provider":"openai-compat","model":")" + model +
           R"(","usage":{"inputTokens":0,"outputTokens":0},"stopReason":"error","errorMessage":"no",)"
           R"("contextRefusal":)" + record + "}";
  };
  auto served = [](std::uint64_t prompt, std::string model = "m1") {
    return R"({"role":"assistant","id":"s","content":[],"provider":"openai-compat","model":")" + model +
           R"(","usage":{"inputTokens":)" + std::to_string(prompt) + R"(,"outputTokens":300},"stopReason":"stop"})";
  };
  const std::string named = R"({"window":8192,"promptTokens":9001,"statedWindow":32768,"endpoint":"http://127.0.0.1:8080/v1"})";
  const std::string question = R"({"role":"user","id":"q","content":"a"})";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::optional<std::uint64_t> window;
  };
  const std::vector<Case> cases{
      {"named", {question, refusal(named)}, 8'192},
      {"served within it since", {question, refusal(named), question, served(8'000)}, 8'192},
      {"served past it since", {question, refusal(named), question, served(8'193)}, std::nullopt},
      {"served past it before", {question, served(12'000), question, refusal(named)}, 8'192},
      {"another model served past it", {question, refusal(named), question, served(20'000, "m2")}, 8'192},
      {"another model's refusal", {question, refusal(named, "m2")}, std::nullopt},
      {"another endpoint's",
       {question, refusal(R"({"window":8192,"statedWindow":32768,"endpoint":"http://127.0.0.1:9090/v1"})")},
       std::nullopt},
      {"no endpoint named", {question, refusal(R"({"window":8192,"statedWindow":32768})")}, std::nullopt},
      {"stated otherwise then",
       {question, refusal(R"({"window":8192,"statedWindow":16384,"endpoint":"http://127.0.0.1:8080/v1"})")},
       std::nullopt},
      {"a newer refusal naming no window",
       {question, refusal(named), question, refusal(R"({"statedWindow":32768,"endpoint":"http://127.0.0.1:8080/v1"})")},
       8'192},
      // Steps refused since without a window named (not sent for passing it, no summary
      // mending it): two lapse the window, so that the chat tries the stated one again.
      {"two newer refusals naming no window",
       {question, refusal(named), question, refusal(R"({"statedWindow":32768,"endpoint":"http://127.0.0.1:8080/v1"})"),
        question, refusal(R"({"statedWindow":32768,"endpoint":"http://127.0.0.1:8080/v1"})")},
       std::nullopt},
      {"a newer refusal that lapsed",
       {question, refusal(named), question,
        refusal(R"({"window":4096,"statedWindow":16384,"endpoint":"http://127.0.0.1:8080/v1"})")},
       std::nullopt},
      // The build before kept the endpoint's window as contextWindow: it names none now.
      {"written by the build before",
       {question, R"({"role":"assistant","id":"f","content":[],"provider":"openai-compat","model":"m1",)"
                  R"("usage":{"inputTokens":40000},"stopReason":"error","contextWindow":8192})"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string messages = "[";
    for (const auto& m : c.messages) messages += (messages.size() > 1 ? "," : "") + m;
    EXPECT_EQ(named_context_window(session_from_messages(messages + "]"), serving), c.window) << c.name;
  }
  // An engine with a fixed address matches a refusal that named none.
  const std::string fixed = "[" + question + "," + refusal(R"({"window":8192,"statedWindow":32768})") + "]";
  EXPECT_EQ(named_context_window(session_from_messages(fixed), {"openai-compat", "m1", "", 32'768}), 8'192u);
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

// A failed or aborted reply keeps the complete calls it made; every wire refuses a call sent
// without its result, so its open calls are closed as any reply's are.
TEST(ModelTranscript, AFailedReplysOpenCallsAreClosed) {
  for (const char* ending : {R"("stopReason":"aborted")", R"("stopReason":"error")",
                             R"("stopReason":"toolUse","errorMessage":"overloaded")", R"("stopReason":"toolUse")"}) {
    SCOPED_TRACE(ending);
    const SessionRecord r = session_from_messages(
        std::string(R"([{"role":"user","id":"u1","content":"q"},{"role":"assistant","id":"a1",)") + ending +
        R"(,"content":[{"type":"toolCall","id":"c1","name":"a"},{"type":"toolCall","id":"c2","name":"b"}]},)"
        R"({"role":"toolResult","id":"r1","toolCallId":"c1","toolName":"a"},{"role":"user","id":"u2","content":"next"}])");
    const auto transcript = build_model_transcript_default(r);
    ASSERT_EQ(transcript.size(), 5u);
    EXPECT_EQ(transcript[2]["toolCallId"], "c1");
    EXPECT_EQ(transcript[3]["toolCallId"], "c2");
    EXPECT_EQ(transcript[3]["content"][0]["text"], kInterruptedToolText);
    EXPECT_EQ(transcript[4]["content"], "next");
  }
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
            R"({"role":"toolResult","toolCallId":"c4","toolName":"d","content":[{"type":"text","text":")" +
                interrupted + R"("}],"isError":false},)"
            R"({"role":"user","content":"thinking"}])");
  // No attachment of the session named: the learner text keeps only the quote.
  EXPECT_EQ(build_model_transcript_default(r, note)[1]["content"], "> A\n> B\n\nT");
  EXPECT_TRUE(build_model_transcript(session_from_messages("[]"), true).empty());
}

}  // namespace
}  // namespace corvanel::store::session
