#include "app/chat/admission.h"

#include "api/state.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "store/session/record_json.h"
#include "store/session/store.h"
#include "support/encoding_ahead_engine.h"
#include "support/files.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "support/transcripts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvanel::app {
namespace {

using namespace corvanel::testing;

// Admission on a runtime of four threads, where the turn's first request is prepared on a thread
// of its own while the input is written: each message's turn starts once both are done, with the
// request made ahead, whichever ends first.
TEST(ChatAdmission, OnFourThreadsEachTurnStartsWithTheRequestMadeAheadOnceTheInputIsStored) {
  base::Runtime runtime{4};
  TempDir dir;
  auto scripted = std::make_shared<ScriptedEngine>(runtime.executor());
  auto config = api::core_config(dir.path());
  config.engine_source = std::make_shared<OneEngineSource>(std::make_shared<EncodingAheadEngine>(scripted));
  config.titling_enabled = false;
  config.subject_inference_enabled = false;
  auto state = api::new_app_state(std::move(config), std::string(64, 'a'), runtime.executor());
  auto services = api::services_handle(state);
  write_file(services->settings_path, R"({"models":{"strong":{"model":{"provider":"openai-compat","id":"m"}}}})");
  auto record = session_with({user("u1", "hi")});
  record.id = "c1";
  ASSERT_TRUE(services->chats->save_session(record));

  constexpr int kMessages = 12;
  for (int n = 0; n < kMessages; ++n) {
    const std::string text = "message " + std::to_string(n);
    scripted->push({done_with_text("reply " + std::to_string(n))});
    Json body{{"chatId", "c1"}, {"input", {{"type", "text"}, {"text", text}}}};
    auto admitted = runtime.block_on(admit_chat_message(services, "c1", std::move(body)));
    ASSERT_TRUE(admitted) << admitted.error().message;
    EXPECT_TRUE(admitted->turn_started);
    while (services->live_turns.is_turn_running("c1")) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto requests = scripted->requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(n + 1));
    const auto& request = requests.back();
    ASSERT_TRUE(request.encoded) << n;
    EXPECT_EQ(request.encoded->body, "made ahead");
    // The transcript it carries is the stored one: every reply so far, the new input last.
    const auto replies = std::ranges::count(request.messages, engine::MessageRole::assistant, &engine::EngineMessage::role);
    EXPECT_EQ(replies, n);
    const auto* last = std::get_if<engine::TextPart>(&request.messages.back().parts.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text, text);
  }
  auto stored = **services->chats->load_session("c1");
  ASSERT_EQ(stored.messages.size(), static_cast<std::size_t>(2 * kMessages + 1));
  EXPECT_EQ(store::session::stored_message_to_json_value(stored.messages.back())["content"][0]["text"],
            "reply " + std::to_string(kMessages - 1));
}

}  // namespace
}  // namespace corvanel::app
