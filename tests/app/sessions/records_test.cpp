#include "app/sessions/json.h"
#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using namespace store::session;

SessionRecord parse(const std::string& text) {
  auto record = parse_session_record(text);
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(SessionRecord{});
}

std::string served(const std::string& file_text) { return session_record_to_json_value(parse(file_text)).dump(); }

TEST(ServedSession, LeavesOutWhatIsEmptyOrAbsent) {
  struct Case {
    std::string file, served;
  };
  const std::vector<Case> cases = {
      {R"({"id": "c"})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"id": "c", "version": 1})", R"({"id":"c","title":"","messages":[],"version":1})"},
      {R"({"id": "c", "titleSource": "prompt"})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"id": "c", "titleSource": "generated"})", R"({"id":"c","title":"","titleSource":"generated","messages":[]})"},
      {R"({"id": "c", "titleSource": "user"})", R"({"id":"c","title":"","titleSource":"user","messages":[]})"},
      {R"({"id": "c", "titleSource": "User"})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"id": "c", "titleSource": 3})", R"({"id":"c","title":"","messages":[]})"},
      {R"({"id": "c", "attachmentsBytes": 0, "turns": [], "extractions": [], "annotations": [], "attachments": [],
           "settings": null, "kind": null, "tree": null})",
       R"({"id":"c","title":"","messages":[]})"},
      {R"({"zeta": 1, "id": "c", "version": 1, "Title": "x"})",
       R"({"id":"c","title":"","messages":[],"version":1,"zeta":1,"Title":"x"})"},
      // A subject, review or attachment list that does not convert is kept as it was, not
      // erased by the next save (the session view shows no attachment for the last).
      {R"({"id": "c", "review": 5, "subject": "biology", "attachments": "none"})",
       R"({"id":"c","title":"","subject":"biology","messages":[],"attachments":"none","review":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(served(c.file), c.served) << c.file;
}

TEST(ServedSession, FullRecordInKeyOrder) {
  const std::string file = R"({
    "extraKey": {"b": 1, "a": 2},
    "version": 1,
    "review": {"nodeIds": ["n1", 5], "startedAt": "2025-06-18", "results": []},
    "attachmentsBytes": 4096,
    "attachments": [{"id": "att_1", "name": "a.pdf", "kind": "file", "path": "attachments/a.pdf", "size": 4096,
                     "sent": true, "createdAt": "t"}, {"id": "bad"}],
    "annotations": [{"id": "ann_1", "kind": "bookmark", "anchor": {"messageId": "m1"}, "createdAt": "t"},
                    {"id": "ann_2", "kind": "highlight", "color": "Key", "anchor": {"messageId": "m1"}}],
    "settings": {"model": {"provider": "anthropic", "id": "claude-x", "extra": 1}, "thinkingLevel": "High", "k": 2},
    "extractions": [{"startedAt": "s", "durationMs": 5, "stats": {"n": 1.5},
                     "stages": {"extractor": {"model": "m", "steps": [{"inputTokens": 0}]}}}],
    "turns": [{"id": "t1", "steps": [{"outputTokens": 3, "other": true}], "at": "a"}],
    "tree": {"nodes": [], "edges": []},
    "messages": [],
    "kind": "review",
    "updatedAt": "u",
    "createdAt": "c",
    "subjectUsage": {"steps": []},
    "subject": {"discipline": "biology", "book": null, "level": null, "kind": "general", "source": "user"},
    "titleUsage": {"model": "m"},
    "titleSource": "user",
    "title": "Cells",
    "id": "chat_1"
  })";
  const std::string expected =
      R"({"id":"chat_1","title":"Cells","titleSource":"user","titleUsage":{"model":"m","steps":[]},)"
      R"("subject":{"discipline":"biology","book":null,"level":null,"kind":"general","source":"user"},)"
      R"("subjectUsage":{"steps":[]},"createdAt":"c","updatedAt":"u","kind":"review","messages":[],)"
      R"("tree":{"nodes":[],"edges":[]},"turns":[{"id":"t1","at":"a","steps":[{"outputTokens":3,"other":true}]}],)"
      R"("extractions":[{"startedAt":"s","durationMs":5,"stats":{"n":1.5},)"
      R"("stages":{"extractor":{"model":"m","steps":[{"inputTokens":0}]}}}],)"
      R"("settings":{"model":{"provider":"anthropic","id":"claude-x"},"thinkingLevel":"High","k":2},)"
      R"("annotations":[{"id":"ann_1","kind":"bookmark","color":null,"anchor":{"messageId":"m1","quote":"",)"
      R"("prefix":"","suffix":"","start":0,"end":0},"note":null,"label":null,"createdAt":"t"},)"
      R"({"id":"ann_2","kind":"highlight","color":"Key","anchor":{"messageId":"m1"}}],)"
      R"("attachments":[{"id":"att_1","name":"a.pdf","kind":"file","mime":null,"size":4096,"fileCount":null,)"
      R"("skipped":[],"sent":true,"importToNotes":false,"createdAt":"t","path":"attachments/a.pdf"},{"id":"bad"}],)"
      R"("attachmentsBytes":4096,"review":{"nodeIds":["n1"],"examId":null,"startedAt":"2025-06-18","results":[]},)"
      R"("version":1,"extraKey":{"b":1,"a":2}})";
  EXPECT_EQ(served(file), expected);
}

TEST(ServedSession, MessagesAndBlocks) {
  struct Case {
    std::string stored, served;
  };
  const std::vector<Case> cases = {
      // Known messages: role first, named keys in order, extra last.
      {R"({"intent": "ask", "content": "hi", "id": "m1", "role": "user", "timestamp": null})",
       R"({"role":"user","id":"m1","content":"hi","intent":"ask"})"},
      {R"({"role": "assistant", "id": "m2"})", R"({"role":"assistant","id":"m2","content":[]})"},
      // A role that is not a text stays raw, even a number below the count of roles.
      {R"({"role": 0, "id": "m2u", "content": "x"})", R"({"role":0,"id":"m2u","content":"x"})"},
      {R"({"role": 1, "id": "m2a"})", R"({"role":1,"id":"m2a"})"},
      {R"({"role": "assistant", "id": "m3", "usage": null, "contextWindow": 200000, "content": [
           {"type": "thinking", "text": "hmm", "signature": "s"},
           {"type": "toolCall", "id": "c1", "name": "quiz"},
           {"type": "text"},
           {"type": "image", "data": "x"}]})",
       R"({"role":"assistant","id":"m3","content":[{"type":"thinking","text":"hmm","signature":"s"},)"
       R"({"type":"toolCall","id":"c1","name":"quiz","arguments":null},{"type":"text"},{"type":"image","data":"x"}],)"
       R"("contextWindow":200000})"},
      {R"({"role": "toolResult", "id": "m4", "toolCallId": "c1"})",
       R"({"role":"toolResult","id":"m4","toolCallId":"c1","toolName":"","content":[],"isError":false})"},
      {R"({"role": "custom", "id": "m5", "customType": "compaction"})",
       R"({"role":"custom","id":"m5","customType":"compaction","content":"","display":false})"},
      {R"({"role": "toolCall", "arguments": "{\"a\":1}"})", R"({"role":"toolCall","arguments":"{\"a\":1}"})"},
      // Raw messages stay exactly as stored.
      {R"({"content": [{"type": "text", "text": "x"}], "role": "user", "id": "m6"})",
       R"({"content":[{"type":"text","text":"x"}],"role":"user","id":"m6"})"},
      {R"({"role": "assistant", "id": "m7", "contextWindow": 1.0})",
       R"({"role":"assistant","id":"m7","contextWindow":1.0})"},
      {R"({"role": "assistant", "id": "m8", "contextWindow": -1})", R"({"role":"assistant","id":"m8","contextWindow":-1})"},
      {R"({"role": "toolResult", "id": "m9", "toolCallId": "c", "isError": null})",
       R"({"role":"toolResult","id":"m9","toolCallId":"c","isError":null})"},
      {R"({"role": "User", "id": "m10", "content": "x"})", R"({"role":"User","id":"m10","content":"x"})"},
      {R"({"role": 4, "id": "m11"})", R"({"role":4,"id":"m11"})"},
      {R"({"role": "user", "id": "m12", "content": "x", "timestamp": 5})",
       R"({"role":"user","id":"m12","content":"x","timestamp":5})"},
      {R"([1, 2])", R"([1,2])"},
      {R"(null)", R"(null)"},
  };
  for (const Case& c : cases) {
    const SessionRecord record = parse(R"({"id": "c", "messages": [)" + c.stored + "]}");
    ASSERT_EQ(record.messages.size(), 1u) << c.stored;
    const Json value = stored_message_to_json_value(record.messages[0]);
    EXPECT_EQ(value.dump(), c.served) << c.stored;
    std::string compact;
    serialize_transcript_message(record.messages[0], compact);
    EXPECT_EQ(compact, c.served) << c.stored;
  }
}

TEST(ServedSession, ContentEntryOfAMessageObject) {
  const std::vector<Block> blocks = {TextBlock{.text = "a"}, RawJson{Json{{"type", "x"}}}};
  std::string first;
  write_message_content_entry(blocks, first, true);
  EXPECT_EQ(first, R"("content":[{"type":"text","text":"a"},{"type":"x"}])");
  std::string later = "{\"role\":\"assistant\"";
  write_message_content_entry({}, later, false);
  EXPECT_EQ(later, R"({"role":"assistant","content":[])");
}

TEST(SessionRecordRead, RefusesWhatTheFormatRefuses) {
  struct Case {
    std::string file, error_part;
  };
  const std::vector<Case> cases = {
      {R"({"title": "x"})", "missing field `id`"},
      {R"({"id": "c", "title": null})", "expected a string, found null at $.title"},
      {R"({"id": "c", "messages": null})", "expected an array, found null at $.messages"},
      {R"({"id": "c", "attachmentsBytes": -1})", "expected an unsigned integer"},
      {R"({"id": "c", "attachmentsBytes": 1.5})", "expected an unsigned integer, found a float"},
      {R"({"id": "c", "version": 4294967296})", "integer out of range at $.version"},
      {R"({"id": "c", "turns": [{"steps": []}]})", "missing field `id`"},
      {R"({"id": "c", "extractions": [{}]})", "missing field `startedAt`"},
      {R"({"id": "c", "settings": {"model": {"provider": "p"}}})", "missing field `id`"},
      {R"({"id": "c", "titleUsage": 3})", "expected struct StageUsage, found an integer at $.titleUsage"},
      {R"([{"id": "c"}])", "expected struct SessionRecord, found an array at $ (line 1, column 1)"},
      {"{\"id\": \"c\"}\nx", "trailing characters at line 2, column 1"},
      {"\xEF\xBB\xBF{\"id\": \"c\"}", "line 1, column 1"},
      {std::string(200, '[') + std::string(200, ']'), "nesting deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto record = parse_session_record(c.file);
    ASSERT_FALSE(record.has_value()) << c.file;
    EXPECT_NE(record.error().cause_text().find(c.error_part), std::string::npos) << record.error().text();
  }
  EXPECT_TRUE(parse_session_record("{\"id\": \"c\", \"version\": 2}\n\n  ").has_value());
  EXPECT_EQ(parse(R"({"id": "c", "version": 0})").version, 0u);
}

TEST(SessionModelSettings, NullWithoutSettings) {
  EXPECT_EQ(serialize_session_model_settings(std::nullopt), nullptr);
  EXPECT_EQ(model_ref_to_json_value(std::nullopt), nullptr);
  SessionModelSettings settings;
  settings.thinking_level = "max";
  EXPECT_EQ(serialize_session_model_settings(settings).dump(), R"({"thinkingLevel":"max"})");
}

TEST(ModelRefRead, ObjectOrPairOfTexts) {
  struct Case {
    Json value;
    bool reads;
  };
  const std::vector<Case> cases = {
      {Json{{"provider", "anthropic"}, {"id", "claude"}, {"extra", 1}}, true},
      {Json::array({"anthropic", "claude"}), true},
      {Json::array({"anthropic"}), false},
      {Json::array({"a", "b", "c"}), false},
      {Json::array({"a", 1}), false},
      {Json{{"provider", "anthropic"}}, false},
      {Json{{"provider", "anthropic"}, {"id", 3}}, false},
      {Json("anthropic:claude"), false},
      {Json(nullptr), false},
  };
  for (const Case& c : cases) {
    auto ref = model_ref_from_json_value(c.value);
    EXPECT_EQ(ref.has_value(), c.reads) << c.value.dump();
    if (ref) {
      EXPECT_EQ(*ref, (ModelRef{"anthropic", "claude"}));
    }
  }
  EXPECT_EQ(model_ref_from_json_value(Json::array({"a"})).error().text(),
            "invalid length 1, expected struct ModelRef with 2 elements");
  EXPECT_EQ(model_ref_from_json_value(Json{{"provider", "p"}}).error().text(), "missing field `id`");
}

TEST(ThinkingLevelRead, NamesAndOneKeyObjects) {
  struct Case {
    Json value;
    std::optional<store::ThinkingLevel> level;
  };
  const std::vector<Case> cases = {
      {Json("xhigh"), store::ThinkingLevel::xhigh},
      {Json("off"), store::ThinkingLevel::off},
      {Json{{"max", nullptr}}, store::ThinkingLevel::max},
      {Json("High"), std::nullopt},
      {Json("extreme"), std::nullopt},
      {Json{{"max", nullptr}, {"low", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json{{"max", 1}}, std::nullopt},
      {Json(4), std::nullopt},
  };
  for (const Case& c : cases) {
    auto level = deserialize_thinking_level(c.value);
    ASSERT_EQ(level.has_value(), c.level.has_value()) << c.value.dump();
    if (level) {
      EXPECT_EQ(*level, *c.level);
    }
  }
  EXPECT_EQ(deserialize_thinking_level(Json("High")).error(),
            "unknown variant `High`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`");
  EXPECT_EQ(store::thinking_level_name(store::ThinkingLevel::minimal), "minimal");
}

}  // namespace
}  // namespace corvanel::app
