#include "store/session/record_json.h"

#include "store/cram/sheet.h"
#include "store/job_record.h"
#include "store/jsonio.h"
#include "store/session/usage.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace corvanel::store::session {
namespace {

SessionRecord parse(const std::string& text) {
  auto record = parse_session_record(text);
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record ? std::move(*record) : SessionRecord{};
}

std::string golden(const char* name) {
  return testing::read_file(std::filesystem::path(CORVANEL_STORE_GOLDEN_DIR) / name);
}

// Files the codec wrote must come back byte for byte: one using every named key, one full of
// keys, messages, blocks and members this build does not know or cannot convert.
TEST(SessionCodec, GoldenFilesAreWrittenBackByteForByte) {
  for (const char* name : {"session_full.json", "session_unknown.json"}) {
    SCOPED_TRACE(name);
    const std::string text = golden(name);
    ASSERT_FALSE(text.empty());
    const SessionRecord record = parse(text);
    EXPECT_EQ(encode_session_record(record) + "\n", text);
    EXPECT_EQ(base::encode_json_pretty(session_record_to_json_value(record)) + "\n", text);
  }
}

TEST(SessionCodec, GoldenFullReadsEveryMember) {
  const SessionRecord r = parse(golden("session_full.json"));
  EXPECT_EQ(r.title_source, TitleSource::generated);
  ASSERT_NE(known_value(r.subject), nullptr);
  EXPECT_EQ(known_value(r.subject)->discipline, "biology");
  ASSERT_EQ(r.messages.size(), 5u);
  const auto& user = std::get<UserMessage>(r.messages[0]);
  EXPECT_EQ(user.content, "Explain \"light reactions\"\nplease");
  ASSERT_EQ(user.extra.size(), 3u);
  EXPECT_EQ(user.extra.begin()->first, "intent");
  const auto& reply = std::get<AssistantMessage>(r.messages[1]);
  ASSERT_EQ(reply.content.size(), 4u);
  EXPECT_EQ(std::get<ThinkingBlock>(reply.content[0]).text, "The learner wants…");
  EXPECT_EQ(std::get<ToolCallBlock>(reply.content[2]).arguments["limit"], 3);
  EXPECT_EQ(reply.context_window, 200000u);
  EXPECT_EQ(std::get<ToolResultMessage>(r.messages[2]).tool_call_id, "call_1");
  const auto& marker = std::get<MarkerMessage>(r.messages[3]);
  auto details = compaction_details_from_json_value(*marker.details);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->first_kept_message_id, "m2");
  EXPECT_EQ(details->tokens_before, 4000u);
  EXPECT_EQ(details->extra.size(), 1u);  // "inverted"
  EXPECT_EQ(r.turns.at(0).steps.at(0).output_tokens, 200u);
  EXPECT_EQ(r.extractions.at(0).stages->auditor->steps.at(0).input_tokens, 1u);
  EXPECT_EQ(r.settings->model, (ModelRef{"anthropic", "claude-sonnet"}));
  EXPECT_EQ(r.annotations.items.size(), 1u);
  EXPECT_EQ(r.attachments.items.size(), 1u);
  EXPECT_EQ(r.attachments_bytes, 2048u);
  ASSERT_NE(known_value(r.review), nullptr);
  EXPECT_EQ(known_value(r.review)->node_ids.size(), 2u);
  EXPECT_EQ(r.version, 1u);
}

TEST(SessionCodec, GoldenUnknownKeepsWhatItCannotRead) {
  const SessionRecord r = parse(golden("session_unknown.json"));
  ASSERT_EQ(r.messages.size(), 10u);
  for (int raw : {0, 1, 2, 3, 4, 5, 8}) EXPECT_TRUE(std::holds_alternative<RawJson>(r.messages[raw])) << raw;
  EXPECT_EQ(stored_message_id(r.messages[1]), "m1");
  EXPECT_EQ(stored_message_id(r.messages[3]), std::nullopt);
  EXPECT_TRUE(find_message(r, "m2"));
  EXPECT_FALSE(find_message(r, "M2"));
  const auto& reply = std::get<AssistantMessage>(r.messages[6]);
  ASSERT_EQ(reply.content.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<RawJson>(reply.content[0]));
  EXPECT_TRUE(std::holds_alternative<RawJson>(reply.content[1]));  // "thinking" instead of "text"
  EXPECT_EQ(std::get<TextBlock>(reply.content[2]).extra.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RawJson>(reply.content[3]));
  EXPECT_EQ(reply.extra.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MarkerMessage>(r.messages[9]));
  // Members that do not convert are kept as they were, not erased by the next save.
  ASSERT_TRUE(r.subject.has_value());
  EXPECT_EQ(known_value(r.subject), nullptr);
  EXPECT_EQ(r.annotations.items.size(), 0u);
  EXPECT_EQ(r.annotations.kept.size(), 1u);
  EXPECT_EQ(r.attachments.kept.size(), 1u);
  EXPECT_EQ(known_value(r.review), nullptr);
  ASSERT_EQ(r.extra.size(), 2u);
  EXPECT_EQ(r.extra.begin()->first, "futureTopLevel");
}

// Every message kind this build writes: both goldens' transcripts, known and raw, in one chat.
SessionRecord chat_with_every_message_kind() {
  SessionRecord record = parse(golden("session_full.json"));
  for (StoredMessage& message : parse(golden("session_unknown.json")).messages) record.messages.push_back(std::move(message));
  return record;
}

// Which messages of `changed` may be copied from `before`'s text, as the chat store decides it.
std::vector<std::optional<MessageSpan>> reusable(const SessionRecord& changed, const SessionRecord& before,
                                                 const SessionText& text) {
  std::vector<std::optional<MessageSpan>> reuse(std::min(changed.messages.size(), before.messages.size()));
  for (std::size_t i = 0; i < reuse.size(); ++i) {
    if (same_message_text(changed.messages[i], before.messages[i])) reuse[i] = text.message_spans[i];
  }
  return reuse;
}

TEST(SessionCodec, TextWithSpansIsTheWholeEncoding) {
  for (const SessionRecord& record : {chat_with_every_message_kind(), SessionRecord{.id = "empty"},
                                      parse(golden("session_unknown.json"))}) {
    SCOPED_TRACE(record.id);
    const SessionText built = encode_session_text(record);
    EXPECT_EQ(built.text, encode_session_record(record));
    EXPECT_EQ(built.nesting, detail::json_nesting(built.text));
    ASSERT_EQ(built.message_spans.size(), record.messages.size());
    for (std::size_t i = 0; i < record.messages.size(); ++i) {
      const auto [begin, length] = built.message_spans[i];
      EXPECT_EQ(Json::parse(built.text.substr(begin, length)), stored_message_to_json_value(record.messages[i])) << i;
    }
  }
}

// A copy made to be changed holds every member; a text written into a used buffer holds none
// of the buffer's old bytes.
TEST(SessionCodec, ACopyWithRoomAndATextInAUsedBufferAreTheWholeEncoding) {
  for (const SessionRecord& record : {chat_with_every_message_kind(), parse(golden("session_unknown.json"))}) {
    SCOPED_TRACE(record.id);
    const SessionRecord copy = copy_with_room(record, 3);
    EXPECT_EQ(encode_session_record(copy), encode_session_record(record));
    EXPECT_GE(copy.messages.capacity(), record.messages.size() + 3);
    std::string used(encode_session_record(record).size() + 100, 'x');
    EXPECT_EQ(encode_session_text(record, {}, {}, std::move(used)).text, encode_session_record(record));
  }
}

// A save that copies unchanged messages from the last text must write what encoding the whole
// record writes, whatever changed.
TEST(SessionCodec, CopyingUnchangedMessagesWritesTheWholeEncodingByteForByte) {
  const SessionRecord before = chat_with_every_message_kind();
  const SessionText before_text = encode_session_text(before);
  ASSERT_GE(before.messages.size(), 15u);
  struct Case {
    const char* name;
    std::function<void(SessionRecord&)> change;
  };
  const Case cases[] = {
      {"every kind appended again",
       [&](SessionRecord& r) {
         const auto copies = r.messages;
         for (const StoredMessage& m : copies) r.messages.push_back(m);
         r.updated_at = "2026-03-01T00:00:00.000Z";
       }},
      {"a learner's message and a reply appended",
       [&](SessionRecord& r) {
         r.messages.push_back(UserMessage{.id = "u9", .content = "and \"light\"?\n", .timestamp = "t"});
         r.messages.push_back(AssistantMessage{.id = "a9", .content = {TextBlock{.text = "Light é"}}, .stop_reason = "stop"});
       }},
      {"the last message dropped", [&](SessionRecord& r) { r.messages.pop_back(); }},
      {"the first message dropped", [&](SessionRecord& r) { r.messages.erase(r.messages.begin()); }},
      {"every message dropped", [&](SessionRecord& r) { r.messages.clear(); }},
      {"a marker inverted in the middle",
       [&](SessionRecord& r) { (*std::get<MarkerMessage>(r.messages[3]).details)["inverted"] = true; }},
      {"a user text changed", [&](SessionRecord& r) { std::get<UserMessage>(r.messages[0]).content += "!"; }},
      // Equal as JSON values, written differently.
      {"an integer that became a float",
       [&](SessionRecord& r) {
         auto& arguments = std::get<ToolCallBlock>(std::get<AssistantMessage>(r.messages[1]).content[2]).arguments;
         arguments["limit"] = 3.0;
       }},
      {"a zero that became negative",
       [&](SessionRecord& r) {
         std::get<MarkerMessage>(r.messages[3]).details = Json{{"n", 0.0}};
         r.messages.push_back(RawJson{Json{{"z", -0.0}}});
       }},
      {"members reordered",
       [&](SessionRecord& r) {
         auto& extra = std::get<UserMessage>(r.messages[0]).extra;
         base::JsonExtra reversed;
         for (auto it = extra.rbegin(); it != extra.rend(); ++it) reversed.emplace(it->first, Json(it->second));
         extra = std::move(reversed);
       }},
      {"a raw message changed kind", [&](SessionRecord& r) { r.messages[12] = RawJson{Json("42")}; }},
      {"only the frame changed",
       [&](SessionRecord& r) {
         r.title = "Another \"title\"";
         r.updated_at = "2026-03-02T00:00:00.000Z";
         r.turns.push_back(r.turns.front());
         r.extra["later"] = Json::array({1, 2.5});
       }},
  };
  // The old text grown where it stands: only where every message before the end is as it was
  // and the members before the transcript keep their length.
  const std::set<std::string_view> grown_in_place = {"every kind appended again",
                                                     "a learner's message and a reply appended",
                                                     "the last message dropped"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord changed = before;
    c.change(changed);
    const auto reuse = reusable(changed, before, before_text);
    const SessionText built = encode_session_text(changed, before_text.text, reuse);
    EXPECT_EQ(built.text, encode_session_record(changed));
    auto grown = extend_session_text(changed, before_text.text, reuse);
    ASSERT_EQ(grown.has_value(), grown_in_place.contains(c.name));
    if (grown) {
      EXPECT_EQ(grown->text, built.text);
      EXPECT_EQ(grown->message_spans, built.message_spans);
      EXPECT_EQ(grown->nesting, built.nesting);
    } else {
      EXPECT_EQ(grown.error(), before_text.text);  // given back whole
    }
    // The spans written serve the next save as well.
    SessionRecord next = changed;
    next.messages.push_back(UserMessage{.id = "later", .content = "x"});
    EXPECT_EQ(encode_session_text(next, built.text, reusable(next, changed, built)).text, encode_session_record(next));
  }
}

// Spans that the old text cannot hold (a text cut short) give it back; nothing is read or kept
// past its end.
TEST(SessionCodec, GrowingInPlaceGivesBackATextTooShortForItsSpans) {
  const SessionRecord before = chat_with_every_message_kind();
  const SessionText text = encode_session_text(before);
  SessionRecord changed = before;
  changed.messages.push_back(UserMessage{.id = "u9", .content = "more"});
  const std::vector<std::optional<MessageSpan>> reuse(text.message_spans.begin(), text.message_spans.end());
  const MessageSpan last = text.message_spans.back();
  for (std::size_t cut : {last.first - 3, last.first + 1}) {
    SCOPED_TRACE(cut);
    const std::string short_text = text.text.substr(0, cut);
    auto grown = extend_session_text(changed, short_text, reuse);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), short_text);
  }
}

TEST(SessionCodec, SameMessageTextIsStricterThanEquality) {
  auto raw = [](Json value) { return StoredMessage(RawJson{std::move(value)}); };
  struct Case {
    StoredMessage a;
    StoredMessage b;
    bool same;
  };
  const Case cases[] = {
      {raw(Json{{"a", 1}}), raw(Json{{"a", 1}}), true},
      {raw(Json{{"a", 1}}), raw(Json{{"a", 1.0}}), false},
      {raw(Json{{"a", 0.0}}), raw(Json{{"a", -0.0}}), false},
      {raw(Json{{"a", 1}, {"b", 2}}), raw(Json{{"b", 2}, {"a", 1}}), false},
      {raw(Json::array({"x", nullptr})), raw(Json::array({"x", nullptr})), true},
      {raw(Json{{"id", "m"}}), UserMessage{.id = "m"}, false},
      {UserMessage{.id = "m", .content = "x"}, UserMessage{.id = "m", .content = "x"}, true},
      {UserMessage{.id = "m", .content = "x"}, UserMessage{.id = "m", .content = "x", .timestamp = "t"}, false},
      {AssistantMessage{.id = "a", .content = {TextBlock{.text = "x"}}},
       AssistantMessage{.id = "a", .content = {ThinkingBlock{.text = "x"}}}, false},
      {ToolResultMessage{.id = "r", .is_error = false}, ToolResultMessage{.id = "r", .is_error = true}, false},
      {MarkerMessage{.id = "k", .details = Json{{"inverted", true}}},
       MarkerMessage{.id = "k", .details = Json{{"inverted", true}}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(same_message_text(cases[i].a, cases[i].b), cases[i].same);
    EXPECT_EQ(same_message_text(cases[i].b, cases[i].a), cases[i].same);
  }
}

// A thinking block keeps the provider's seal and redacted data beside its text, and any other
// key as it was; one an older build stored without them reads as before, and each is written
// back unchanged.
TEST(SessionCodec, AThinkingBlockKeepsItsSealAndRedactedData) {
  const Json content = Json::parse(R"([{"type":"thinking","text":"t","signature":"c2ln","later":1},)"
                                   R"({"type":"thinking","text":"","redacted":"ZGF0YQ=="},)"
                                   R"({"type":"thinking","text":"old"}])");
  const Json reply_json{{"role", "assistant"}, {"id", "a"}, {"content", content}};
  const SessionRecord r = parse(Json{{"id", "c"}, {"messages", Json::array({reply_json})}}.dump());
  const auto& reply = std::get<AssistantMessage>(r.messages.at(0));
  ASSERT_EQ(reply.content.size(), 3u);
  const auto& sealed = std::get<ThinkingBlock>(reply.content[0]);
  EXPECT_EQ(sealed.signature, "c2ln");
  EXPECT_FALSE(sealed.redacted);
  EXPECT_EQ(std::get<ThinkingBlock>(reply.content[1]).redacted, "ZGF0YQ==");
  const auto& old = std::get<ThinkingBlock>(reply.content[2]);
  EXPECT_FALSE(old.signature);
  EXPECT_FALSE(old.redacted);
  EXPECT_EQ(stored_message_to_json_value(r.messages[0])["content"], content);
}

TEST(SessionCodec, AnAttachmentsMemberThatIsNotAnArrayReadsAsNoneAndIsWrittenBackAsItWas) {
  const char* shapes[] = {R"({})", "null", R"({"items":[{"id":"att_1","name":"a","kind":"file","path":"att_1/a"}]})",
                          R"("att_1/a")", "0", "true"};
  for (const char* shape : shapes) {
    SCOPED_TRACE(shape);
    const std::string file = std::string(R"({"id":"c","attachments":)") + shape + R"(,"annotations":{}})";
    const SessionRecord r = parse(file);
    EXPECT_TRUE(r.attachments.items.empty());
    ASSERT_TRUE(r.attachments.unread);
    EXPECT_EQ(*r.attachments.unread, Json::parse(shape));
    // Only the attachments keep a member of the wrong shape: other lenient lists stay as lenient.
    EXPECT_EQ(base::encode_json_compact(session_record_to_json_value(r)),
              std::string(R"({"id":"c","title":"","messages":[],"attachments":)") + shape + "}");
    Json written = Json::parse(encode_session_record(r));
    EXPECT_EQ(written["attachments"], Json::parse(shape));
  }
  // Absent or an array: nothing is held apart.
  for (const char* file : {R"({"id":"c"})", R"({"id":"c","attachments":[]})", R"({"id":"c","attachments":[1]})"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(parse(file).attachments.unread);
  }
}

TEST(SessionCodec, WritesDefaultsAndOmissionsInTableOrder) {
  struct Case {
    const char* file;
    const char* written;  // compact form of the written record
  };
  const Case cases[] = {
      {R"({"id":"c"})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"zz":1,"id":"c","Title":"x"})", R"({"id":"c","title":"","messages":[],"zz":1,"Title":"x"})"},
      {R"({"id":"c","titleSource":"User"})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"id":"c","titleSource":3})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"id":"c","titleSource":null,"turns":[],"extractions":[],"attachmentsBytes":0})",
       R"({"id":"c","title":"","messages":[]})"},
      {R"({"id":"c","titleSource":"user","titleUsage":null,"tree":null,"kind":null})",
       R"({"id":"c","title":"","titleSource":"user","messages":[]})"},
      {R"({"id":"c","settings":{"model":{"id":"m","provider":"p","x":1},"y":2}})",
       R"({"id":"c","title":"","messages":[],"settings":{"model":{"provider":"p","id":"m"},"y":2}})"},
      {R"({"id":"c","turns":[{"id":"t","steps":[{"inputTokens":0,"outputTokens":null}]}]})",
       R"({"id":"c","title":"","messages":[],"turns":[{"id":"t","steps":[{"inputTokens":0}]}]})"},
      // An attachment list that is not an array is kept as it was: its copies are not given up.
      {R"({"id":"c","annotations":"x","attachments":{},"version":0})",
       R"({"id":"c","title":"","messages":[],"attachments":{},"version":0})"},
      // Messages: tag first, named keys in order, null optionals gone, absent defaults written.
      {R"({"id":"c","messages":[{"intent":"explain","content":"q","role":"user","id":"1","timestamp":null}]})",
       R"({"id":"c","title":"","messages":[{"role":"user","id":"1","content":"q","intent":"explain"}]})"},
      // A tag that is not a text, a number among them, keeps the element raw.
      {R"({"id":"c","messages":[{"role":0,"id":"u","content":"x"},{"role":1,"id":"a","usage":null}]})",
       R"({"id":"c","title":"","messages":[{"role":0,"id":"u","content":"x"},{"role":1,"id":"a","usage":null}]})"},
      {R"({"id":"c","messages":[{"role":2,"id":"r","toolCallId":"k"},{"role":3,"id":"k","customType":"x"}]})",
       R"({"id":"c","title":"","messages":[{"role":2,"id":"r","toolCallId":"k"},{"role":3,"id":"k","customType":"x"}]})"},
      {R"({"id":"c","messages":[{"role":"assistant","id":"a","content":[{"type":2,"id":"t","name":"n"},{"text":"x","type":0}]}]})",
       R"({"id":"c","title":"","messages":[{"role":"assistant","id":"a","content":[{"type":2,"id":"t","name":"n"},{"text":"x","type":0}]}]})"},
      // Raw: kept exactly, tag and all.
      {R"({"id":"c","messages":[{"role":4,"id":"a"},{"role":-1},{"role":"User","id":"u","content":"x"}]})",
       R"({"id":"c","title":"","messages":[{"role":4,"id":"a"},{"role":-1},{"role":"User","id":"u","content":"x"}]})"},
      {R"({"id":"c","messages":[{"role":"assistant","id":"a","contextWindow":2e5},{"role":"assistant","id":"b","contextWindow":"1"}]})",
       R"({"id":"c","title":"","messages":[{"role":"assistant","id":"a","contextWindow":200000.0},{"role":"assistant","id":"b","contextWindow":"1"}]})"},
      // What a refusal named: its own record, in order, null members gone, unknown ones kept; one
      // whose counts do not read keeps the message raw, as a bad contextWindow does.
      {R"({"id":"c","messages":[{"role":"assistant","id":"a","contextRefusal":{"endpoint":"http://h/v1","z":1,"window":8192,"promptTokens":null,"statedWindow":16384}}]})",
       R"({"id":"c","title":"","messages":[{"role":"assistant","id":"a","content":[],"contextRefusal":{"window":8192,"statedWindow":16384,"endpoint":"http://h/v1","z":1}}]})"},
      {R"({"id":"c","messages":[{"role":"assistant","id":"a","contextRefusal":{"window":-1}}]})",
       R"({"id":"c","title":"","messages":[{"role":"assistant","id":"a","contextRefusal":{"window":-1}}]})"},
      {R"({"id":"c","messages":[{"role":"user","id":"u","content":"x","timestamp":5},{"role":"assistant","id":"a","content":[{"type":"text"}]}]})",
       R"({"id":"c","title":"","messages":[{"role":"user","id":"u","content":"x","timestamp":5},{"role":"assistant","id":"a","content":[{"type":"text"}]}]})"},
      {R"({"id":"c","messages":[{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"t","name":"n","arguments":"{\"q\":1}"}]}]})",
       R"({"id":"c","title":"","messages":[{"role":"assistant","id":"a","content":[{"type":"toolCall","id":"t","name":"n","arguments":"{\"q\":1}"}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(base::encode_json_compact(session_record_to_json_value(parse(c.file))), c.written);
  }
}

TEST(SessionCodec, RefusesDamagedFiles) {
  const std::string deep_ok = R"({"id":"c","tree":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string too_deep = R"({"id":"c","tree":)" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_TRUE(parse_session_record(deep_ok).has_value());
  EXPECT_TRUE(parse_session_record("{\"id\": \"c\", \"version\": 2}\n\n  ").has_value());
  const char* refused[] = {
      R"({"title":"x"})",
      R"({"id":"c","title":null})",
      R"({"id":"c","title":"a","title":"b"})",
      R"({"id":"c","messages":null})",
      R"({"id":"c","attachmentsBytes":-1})",
      R"({"id":"c","attachmentsBytes":1.0})",
      R"({"id":"c","attachmentsBytes":null})",
      R"({"id":"c","version":4294967296})",
      R"({"id":"c","turns":[{"steps":[]}]})",
      R"({"id":"c","extractions":[{"at":"x"}]})",
      R"({"id":"c","settings":{"model":{"provider":"p"}}})",
      R"({"id":"c","titleUsage":5})",
      "{\"id\":\"c\"}\nx",
      "\xEF\xBB\xBF{\"id\":\"c\"}",
      "[]",
      "",
      R"({"id":"c")",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_session_record(text).has_value()) << text;
  EXPECT_FALSE(parse_session_record(too_deep).has_value());
  auto missing = parse_session_record(R"({"title":"x"})");
  EXPECT_NE(missing.error().cause_text().find("missing field `id`"), std::string::npos) << missing.error().text();
}

// A stored record that is not an object is refused with the record's own name.
TEST(SessionCodec, ARecordOfTheWrongShapeIsNamed) {
  const auto refusal = []<class T>(T*, std::string_view text) {
    auto read = base::read_json<T>(text);
    return read ? std::string("read") : read.error().message;
  };
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"struct SessionRecord", refusal(static_cast<SessionRecord*>(nullptr), "[]")},
      {"struct JobRecord", refusal(static_cast<store::JobRecord*>(nullptr), "[]")},
      {"struct CramSheet", refusal(static_cast<store::CramSheet*>(nullptr), "[]")},
      {"struct CramSection", refusal(static_cast<store::CramSection*>(nullptr), "5")},
      {"struct DrillItem", refusal(static_cast<store::DrillItem*>(nullptr), "\"x\"")},
      {"struct CramUsage", refusal(static_cast<store::CramUsage*>(nullptr), "[]")},
      {"struct CallUsage", refusal(static_cast<CallUsage*>(nullptr), "[]")},
      {"struct TurnUsage", refusal(static_cast<TurnUsage*>(nullptr), "[]")},
      {"struct StageUsage", refusal(static_cast<StageUsage*>(nullptr), "[]")},
      {"struct RunUsage", refusal(static_cast<RunUsage*>(nullptr), "null")},
      {"struct Stages", refusal(static_cast<Stages*>(nullptr), "[]")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.message.starts_with("expected " + c.name + ", found ")) << c.name << ": " << c.message;
  }
  // Nested in a record, the member's own record is named.
  auto nested = parse_session_record(R"({"id":"c","turns":[5]})");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().cause_text().find("expected struct TurnUsage"), std::string::npos) << nested.error().text();
}

TEST(SessionCodec, ModelRefFromRequestValues) {
  EXPECT_EQ(model_ref_from_json_value(Json::array({"p", "m"})), (ModelRef{"p", "m"}));
  EXPECT_EQ(model_ref_from_json_value(Json{{"provider", "p"}, {"id", "m"}, {"x", 1}}), (ModelRef{"p", "m"}));
  EXPECT_EQ(model_ref_from_json_value(Json{{"provider", "p"}}).error().text(), "missing field `id`");
  EXPECT_FALSE(model_ref_from_json_value(Json("p:m")).has_value());
  EXPECT_EQ(model_ref_to_json_value(std::nullopt), nullptr);
}

}  // namespace
}  // namespace corvanel::store::session
