#include "api/routes/chat.h"

#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "engine/engine_source.h"
#include "store/attachments/store.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/files.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanel::api {
namespace {

using corvanel::testing::done_with_text;

using namespace corvanel::testing;
const std::string kToken(64, 'c');

class ChatRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    open_app(std::nullopt);
    write_file(state->services.settings_path, R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"m"}}}})");
    auto record = session_with({user("u1", "hi"),
                                assistant("a1", {tool_call("q1", "quiz"), tool_call("q2", "quiz")}, "toolUse")});
    record.id = "c1";
    for (const char* name : {"notes.md", "photo.png"}) {
      store::attachments::AttachmentRecord attachment;
      attachment.id = std::string("att_") + name[0];
      attachment.name = name;
      attachment.path = attachment.id + "/" + name;
      // Only white space: the import task reads it and starts no notes import.
      write_file(state->services.data_dir / "attachments" / "c1" / attachment.path, " \n");
      record.attachments.items.push_back(std::move(attachment));
    }
    ASSERT_TRUE(state->services.chats->save_session(record));
  }
  // The app over the test's folder, with a model of the given context window.
  void open_app(std::optional<std::uint64_t> window) {
    engine = std::make_shared<ScriptedEngine>(runtime.executor(), engine::EngineDescriptor{"scripted", "m", "M"},
                                              engine::EngineCapabilities{window, std::nullopt, {engine::InputKind::text}, {}});
    source = std::make_shared<OneEngineSource>(engine);
    auto config = core_config(dir.path());
    config.engine_source = source;
    config.titling_enabled = false;
    config.subject_inference_enabled = false;
    state = new_app_state(std::move(config), kToken, runtime.executor());
    app = build_router(state);
  }

  std::pair<int, Json> post(const std::string& body) {
    net::Headers headers;
    headers.set("Authorization", "Bearer " + kToken);
    headers.set("Content-Type", "application/json");
    auto request = net::Request::make("POST", "/api/chat", std::move(headers), body);
    auto response = runtime.block_on(app(request));
    Json parsed = response.body_text().empty() ? Json() : Json::parse(response.body_text());
    return {response.status, parsed};
  }
  std::pair<int, Json> send(Json input) { return post(Json{{"chatId", "c1"}, {"input", std::move(input)}}.dump()); }
  void wait_for_turn_end() {
    while (state->services.live_turns.is_turn_running("c1")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<Json> stored_messages() {
    std::vector<Json> out;
    auto record = **state->services.chats->load_session("c1");
    for (const auto& m : record.messages) out.push_back(store::session::stored_message_to_json_value(m));
    return out;
  }

  base::Runtime runtime{2};
  TempDir dir;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<OneEngineSource> source;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(ChatRoute, ChecksTheBodyInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "chatId is required"},
      {R"({"chatId": 5, "input": {"type": "text", "text": "x"}})", "chatId is required"},
      {R"({"chatId": "c1"})", "input is required"},
      {R"({"chatId": "c1", "input": null})", "input.type is required"},
  };
  for (const auto& [body, error] : cases) {
    auto [status, answer] = post(body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer["error"], error) << body;
  }
  EXPECT_EQ(source->opens.load(), 0);
}

TEST_F(ChatRoute, AnUnknownSessionIsRefusedBeforeAnyEngineOpens) {
  auto [status, answer] = post(R"({"chatId": "nope", "input": {"type": "text", "text": "x"}})");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(answer, (Json{{"error", "unknown session"}, {"code", "not_found"}}));
  EXPECT_EQ(source->opens.load(), 0);
}

TEST_F(ChatRoute, WithoutAModelEveryInputIsRefused) {
  write_file(state->services.settings_path, "{}");
  auto [status, answer] = send(Json{{"type", "answer"}, {"toolCallId", "q1"}, {"answer", "x"}});
  EXPECT_EQ(status, 503);
  EXPECT_EQ(answer["code"], "models_not_configured");
  EXPECT_EQ(stored_messages().size(), 2u);
}

TEST_F(ChatRoute, ATurnRunsAndTheRecordOnlyAnswerPassesBesideIt) {
  // First answer of two questions: stored, no turn.
  auto [first, first_answer] = send(Json{{"type", "answer"}, {"toolCallId", "q1"}, {"answer", "a"}});
  EXPECT_EQ(first, 200);
  EXPECT_EQ(first_answer, (Json{{"ok", true}, {"turnStarted", false}}));
  EXPECT_FALSE(state->services.live_turns.is_turn_running("c1"));

  // The second starts a turn; the model's stream stays open until cancelled.
  engine->push(EngineScript{{{engine::TextDelta{"Let me"}}}, true});
  auto [second, second_answer] = send(Json{{"type", "answer"}, {"toolCallId", "q2"}, {"answer", "b"}});
  EXPECT_EQ(second, 200);
  EXPECT_EQ(second_answer, (Json{{"ok", true}}));
  EXPECT_TRUE(state->services.live_turns.is_turn_running("c1"));

  // Another message while it runs: 409, not stored.
  auto [refused, refusal] = send(Json{{"type", "text"}, {"text", "hello?"}});
  EXPECT_EQ(refused, 409);
  EXPECT_EQ(refusal, (Json{{"error", "a turn is already running for this session"}, {"code", "turn_in_flight"}}));
  for (const auto& message : stored_messages()) EXPECT_NE(message["content"], "hello?");

  (*state->services.live_turns.find_live_turn("c1"))->cancel.cancel();
  wait_for_turn_end();
  engine->push({done_with_text("Welcome back.")});
  auto [third, third_answer] = send(Json{{"type", "text"}, {"text", "again"}});
  EXPECT_EQ(third, 200);
  wait_for_turn_end();
  EXPECT_EQ(stored_messages().back()["content"][0]["text"], "Welcome back.");
}

// The store keeps the chat it wrote; what another writer put in the file since is what the
// input joins (nothing of it lost), and a chat removed from the disk is unknown.
TEST_F(ChatRoute, TheInputJoinsWhatAnotherWriterStoredSinceTheChatWasKept) {
  auto outside = **state->services.chats->load_session("c1");
  outside.messages.push_back(store::session::UserMessage{.id = "u-out", .content = "from elsewhere"});
  const auto file = state->services.data_dir / "chats" / "c1.json";
  write_file(file, store::session::encode_session_record(outside) + "\n");
  engine->push({done_with_text("Welcome back.")});
  auto [status, answer] = send(Json{{"type", "text"}, {"text", "and now"}});
  EXPECT_EQ(status, 200) << answer.dump();
  wait_for_turn_end();
  const auto messages = stored_messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[2]["content"], "from elsewhere");
  EXPECT_EQ(messages[3]["content"], "and now");

  std::filesystem::remove(file);
  auto [gone, refusal] = send(Json{{"type", "text"}, {"text", "still there?"}});
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(refusal, (Json{{"error", "unknown session"}, {"code", "not_found"}}));
}

TEST_F(ChatRoute, AStartedTurnAnswersTheImportsOfTheAttachmentsMarkedForTheNotes) {
  engine->push({done_with_text("Noted.")});
  auto [status, answer] = post(R"({"chatId": "c1", "input": {"type": "text", "text": "my notes"},
                                   "attachments": [{"id": "att_n", "importToNotes": true},
                                                   {"id": "att_p", "importToNotes": true}]})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, Json::parse(R"({"ok": true, "imports": [
      {"attachmentId": "att_n", "queued": ["notes.md"], "skipped": []},
      {"attachmentId": "att_p", "queued": [], "skipped": [{"path": "photo.png", "reason": "unsupported_type"}]}]})"));
  wait_for_turn_end();
}

TEST_F(ChatRoute, WithoutAttachmentsMarkedForTheNotesTheAnswerHasNoImports) {
  engine->push({done_with_text("Seen.")});
  auto [status, answer] = post(R"({"chatId": "c1", "input": {"type": "text", "text": "look"},
                                   "attachments": [{"id": "att_n", "importToNotes": false}, {"id": "att_p"}]})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, (Json{{"ok", true}}));
  wait_for_turn_end();
  auto record = **state->services.chats->load_session("c1");
  for (const auto& attachment : record.attachments.items) {
    EXPECT_TRUE(attachment.sent);
    EXPECT_FALSE(attachment.import_to_notes);
  }
}

// A compaction of the chat holds its gate: a message that starts a turn is stored only after
// it, while a refusal and a record-only answer do not wait for it.
TEST_F(ChatRoute, WhileTheChatCompactsATurnsInputIsStoredAfterItAndNothingElseWaits) {
  auto compacting = state->services.live_turns.compaction_gate_for_chat("c1")->try_lock();
  ASSERT_TRUE(compacting);
  auto [refused, refusal] = send(Json{{"type", "answer"}, {"toolCallId", "nope"}, {"answer", "x"}});
  EXPECT_EQ(refused, 400);
  auto [answered, answer] = send(Json{{"type", "answer"}, {"toolCallId", "q1"}, {"answer", "a"}});
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(answer, (Json{{"ok", true}, {"turnStarted", false}}));

  engine->push({done_with_text("After the summary.")});
  std::pair<int, Json> sent;
  std::thread sender([&] { sent = send(Json{{"type", "answer"}, {"toolCallId", "q2"}, {"answer", "b"}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stored_messages().size(), 3u);  // the first answer only
  compacting.reset();
  sender.join();
  EXPECT_EQ(sent.first, 200);
  wait_for_turn_end();
  EXPECT_EQ(stored_messages().back()["content"][0]["text"], "After the summary.");
}

TEST_F(ChatRoute, TheInputJoinsTheRecordAsItsAdmissionCompactedIt) {
  open_app(16'000);  // any conversation passes the limit
  const std::string long_text(30'000, 'x');
  auto record = session_with({user("u1", long_text), assistant("a1", {text_block(long_text)}, "stop"),
                              user("u2", long_text), assistant("a2", {text_block(long_text)}, "stop")});
  record.id = "c1";
  ASSERT_TRUE(state->services.chats->save_session(record));
  // The four long messages do not fit one summary request on this window: one piece each.
  constexpr std::size_t kPieces = 4;
  for (std::size_t i = 0; i < kPieces; ++i) engine->push({done_with_text("the summary")});
  engine->push({done_with_text("Onwards.")});

  auto [status, answer] = send(Json{{"type", "text"}, {"text", "go on"}});
  EXPECT_EQ(status, 200);
  wait_for_turn_end();

  // Stored: the compaction marker, then the input, then the reply.
  auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 7u);
  EXPECT_EQ(stored[4]["customType"], "compaction");
  EXPECT_EQ(stored[5]["content"], "go on");
  EXPECT_EQ(stored[6]["content"][0]["text"], "Onwards.");
  // The turn's model saw the summary in place of the older messages, and the input last.
  auto requests = engine->requests();  // the summary's pieces, the turn's, then maybe the post-turn work's
  ASSERT_GE(requests.size(), kPieces + 1);
  const auto& seen = requests[kPieces].messages;
  ASSERT_FALSE(seen.empty());
  const auto* summary = std::get_if<engine::TextPart>(&seen.front().parts.front());
  ASSERT_NE(summary, nullptr);
  EXPECT_NE(summary->text.find("the summary"), std::string::npos);
  // The summary and the input: on this window the verbatim tail is at most a quarter of the
  // room beside the prompt, and a2 alone is more, so the summary replaces it too.
  EXPECT_EQ(seen.size(), 2u);
  const auto* input = std::get_if<engine::TextPart>(&seen.back().parts.front());
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->text, "go on");
}

}  // namespace
}  // namespace corvanel::api
