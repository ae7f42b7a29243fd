// End-to-end: chat turns on the `claude-cli` model slot over the real server and the real
// Claude Code program (pinned in tests/peers), which talks to the scripted provider on
// 127.0.0.1. The program in the data folder is a small wrapper that gives the real one the
// provider's address and a dummy key (the server hands the program no credentials of its
// own). Runs only inside a network namespace with nothing but loopback (the test
// "e2e_claude_cli_turns" starts it so).
#include "e2e/chat_fixture.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/scripted_provider.h"
#include "support/turn_programs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <cstdlib>
#include <thread>

namespace corvanel::e2e {
namespace {

std::filesystem::path claude_program() {
  return std::filesystem::path(CORVANEL_PEERS_DIR) / "node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

class ClaudeCliTurns : public ServedChat {
 protected:
  void SetUp() override {
    if (std::getenv("CORVANEL_LOOPBACK_NAMESPACE") == nullptr) {
      GTEST_SKIP() << "runs only in a loopback-only network namespace (ctest -R e2e_claude_cli_turns)";
    }
    // Outside the namespace this is the whole program's run, which skips; the namespace's own
    // run (which fails in CI where no namespace can be made) needs the pinned program.
    if (!std::filesystem::exists(claude_program())) {
      CORVANEL_SKIP_UNLESS_CI("the pinned program is not installed in tests/peers (scripts/deps)");
    }
    const std::filesystem::path wrapper = data / "cli" / "2.1.318" / "claude";
    std::filesystem::create_directories(wrapper.parent_path());
    testing::write_file(wrapper, "#!/bin/sh\nexport ANTHROPIC_BASE_URL='" + provider.base_url() +
                                     "' ANTHROPIC_API_KEY=sk-ant-test-dummy CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"
                                     " HOME='" + dir.path().string() + "'\nexec '" + claude_program().string() +
                                     "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    // The fixture ends the server with SIGKILL, which leaves each turn's folder behind in the
    // server's temp folder: one inside the test's own folder goes with it.
    const std::filesystem::path temp = dir.path() / "tmp";
    std::filesystem::create_directories(temp);
    server_env["TMPDIR"] = temp.string();
    ServedChat::SetUp();
    if (HasFatalFailure()) return;
    // The connection is probed at start: the slot is offered once the probe has found the
    // pinned program signed in.
    // The probe runs the program, which on a loaded machine can outlast the start-up probe's
    // limit; the model list probes again, as it does for a learner who opens it. The wait is
    // bounded only so that a probe that never succeeds still ends the test.
    HttpResponse strong;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      strong = call("PUT", "/api/settings/models", Json{{"strong", {{"model", {{"provider", "claude-cli"}, {"id", "sonnet"}}}}}});
      if (strong.status == 200) break;
      (void)call("GET", "/api/models");
    } while (std::chrono::steady_clock::now() < give_up);
    ASSERT_EQ(strong.status, 200) << strong.body;
    // A chat takes its model when it is made: a new one, on the slot just set.
    auto created = call("POST", "/api/chats", Json::object());
    ASSERT_EQ(created.status, 200) << created.body;
    chat_id = Json::parse(created.body)["id"].get<std::string>();
  }

  // Sends the text and follows the turn's events to their end.
  std::vector<Event> follow(std::string text) {
    const HttpResponse sent = send_text(text);
    EXPECT_EQ(sent.status, 200) << sent.body;
    auto stream = open_stream();
    EXPECT_TRUE(stream);
    if (!stream) return {};
    EXPECT_TRUE(stream->wait_end(std::chrono::seconds(60)));
    return parse_events(stream->raw_body());
  }

  testing::ScriptedProviderServer provider;
};

// The provider's answers wait a little, so that the turn's stream is open before they come.
testing::ScriptedResponse slow_answer(const testing::ScriptedTurn& turn) {
  auto pieces = testing::cut_at(testing::anthropic_stream(turn), {});
  pieces.front().delay_before = std::chrono::milliseconds(300);
  return testing::sse_response(std::move(pieces));
}

std::string streamed_text(const std::vector<Event>& events) {
  std::string all;
  for (const Event& event : events) all += event.data.dump();
  return all;
}

TEST_F(ClaudeCliTurns, ATextTurnStreamsTheReply) {
  for (int i = 0; i < 3; ++i) provider.push(slow_answer({.text = {"Hello from ", "Claude"}}));
  const auto events = follow("Hi");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done") << streamed_text(events);
  const auto messages = stored_messages();
  ASSERT_FALSE(messages.empty()) << streamed_text(events);
  EXPECT_EQ(messages.back().value("role", ""), "assistant") << Json(messages).dump();
  EXPECT_NE(messages.back().dump().find("Hello from Claude"), std::string::npos) << Json(messages).dump();
}

TEST_F(ClaudeCliTurns, AToolCallRunsTheTeachingToolAndTheNextStepAnswers) {
  testing::write_file(data / "attachments" / chat_id / "att_1" / "notes.txt", "the notes\n");
  // The turn's first step (its request offers the tools and carries only the learner's text)
  // calls ls; the next step answers the program's waiting call with the listing, and the same
  // program asks on with it as its own tool result (a fresh program would hear the call
  // replayed as text). Other model calls of the chat (subject inference on the same slot)
  // take the unmarked answers.
  provider.push_for("\"mcp__corvanel__ls\"", slow_answer({.tool_calls = {{"toolu_ls", "mcp__corvanel__ls", {"{}"}}},
                                                           .stop = "tool_use"}));
  provider.push_for(R"("tool_use_id":"toolu_ls")", slow_answer({.text = {"You have notes."}}));
  for (int i = 0; i < 3; ++i) provider.push(slow_answer({.text = {"Other call."}}));
  const auto events = follow("What is attached?");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(names_of(events).back(), "done") << streamed_text(events);
  const auto messages = stored_messages();
  ASSERT_FALSE(messages.empty()) << streamed_text(events);
  const std::string stored = Json(messages).dump();
  bool listed = false;
  for (const Json& message : messages) {
    if (message.value("role", "") == "toolResult" && message.value("toolName", "") == "ls") {
      listed = message.dump().find("att_1/") != std::string::npos;
    }
  }
  std::string asked;
  for (const auto& request : provider.requests()) asked += request.target + " " + request.body.substr(0, 600) + "\n\n";
  EXPECT_TRUE(listed) << stored << "\n" << asked;
  EXPECT_NE(messages.back().dump().find("You have notes."), std::string::npos) << stored;
}

// A question ends the turn while the program waits on its call, held for the learner's
// answer; stopping the server then ends that program too.
TEST_F(ClaudeCliTurns, StoppingTheServerEndsAProgramHeldAfterAQuestion) {
  provider.push_for("\"mcp__corvanel__ask_user_question\"",
                    slow_answer({.tool_calls = {{"toolu_q", "mcp__corvanel__ask_user_question",
                                                 {R"({"question":"Which chapter shall we start with?"})"}}},
                                 .stop = "tool_use"}));
  for (int i = 0; i < 3; ++i) provider.push(slow_answer({.text = {"Other call."}}));
  const auto events = follow("Ask me where to start.");
  ASSERT_FALSE(events.empty());
  // The programs of the chat's other model calls end with their calls; the held one stays.
  std::vector<pid_t> held = corvanel::testing::turn_programs_of(server->child().pid());
  for (int i = 0; i < 750 && held.size() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = corvanel::testing::turn_programs_of(server->child().pid());
  }
  ASSERT_EQ(held.size(), 1u) << streamed_text(events);
  server->child().signal(SIGINT);
  ASSERT_TRUE(server->child().wait_exit(std::chrono::seconds(20)).has_value());
  // Gone with the server, not left running as an orphan.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(held.front(), 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace corvanel::e2e
