#include "bridge/continuation.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvanel::bridge {
namespace {

using engine::EngineMessage;
using engine::MessageRole;

EngineMessage user_text(std::string text) { return EngineMessage{{engine::TextPart{std::move(text)}}, MessageRole::user}; }

engine::ToolResultPart read_result(std::string id, std::string name, std::string text) {
  return engine::ToolResultPart{std::move(id), std::move(name), {engine::ToolResultText{std::move(text)}}, false};
}

EngineMessage results_message(std::vector<engine::EnginePart> parts) { return EngineMessage{std::move(parts), MessageRole::user}; }

// A session held after a step that called read twice.
struct HeldStep {
  HeldState state;
  std::vector<EngineMessage> request;  // the request that continues it
};

HeldStep held_after_two_reads() {
  HeldStep held;
  held.state.spec.model = "sonnet";
  held.state.spec.cli_program = "/data/cli/2.1.318/claude";
  held.state.spec.mcp_server_name = "corvanel";
  held.state.spec.system_prompt = "You are a tutor.";
  held.state.spec.tools = Json::array({Json{{"name", "read"}, {"description", "Reads."}, {"input_schema", {{"type", "object"}}}}});
  held.state.spec.effort = "medium";
  held.state.spec.environment = {{"PATH", "/usr/bin"}};
  held.state.transcript = {
      user_text("Compare a and b"),
      EngineMessage{{engine::TextPart{"Reading both."},
                     engine::ToolCallPart{"t1", "read", Json{{"path", "a"}, {"n", 1}}},
                     engine::ToolCallPart{"t2", "read", Json{{"path", "b"}}}},
                    MessageRole::assistant},
  };
  held.state.pending_calls = {{"t1", "read"}, {"t2", "read"}};
  held.request = held.state.transcript;
  held.request.push_back(results_message({read_result("t2", "read", "bee"), read_result("t1", "read", "ay")}));
  return held;
}

TEST(SessionContinuation, TheHeldCallsResultsAreCollectedInRequestOrder) {
  const HeldStep held = held_after_two_reads();
  auto collected = check_session_continuation(held.state, held.state.spec, held.request);
  ASSERT_TRUE(collected);
  ASSERT_EQ(collected->size(), 2u);
  EXPECT_EQ((*collected)[0].tool_use_id, "t2");
  EXPECT_EQ(std::get<engine::ToolResultText>((*collected)[0].content[0]).text, "bee");
  EXPECT_EQ((*collected)[1].tool_use_id, "t1");

  // Results split over two messages, and arguments whose keys stand in another order.
  HeldStep split = held_after_two_reads();
  split.request.back() = results_message({read_result("t1", "read", "ay")});
  split.request.push_back(results_message({read_result("t2", "read", "bee")}));
  std::get<engine::ToolCallPart>(split.request[1].parts[1]).arguments = Json{{"n", 1}, {"path", "a"}};
  EXPECT_TRUE(check_session_continuation(split.state, split.state.spec, split.request));
}

TEST(SessionContinuation, ARequestThatDoesNotContinueTheHeldStepIsRefused) {
  using Change = std::function<void(HeldStep&, CliLaunchSpec&)>;
  const std::pair<std::string, Change> cases[] = {
      {"model", [](HeldStep&, CliLaunchSpec& spec) { spec.model = "opus"; }},
      {"effort", [](HeldStep&, CliLaunchSpec& spec) { spec.effort = "high"; }},
      {"system prompt", [](HeldStep&, CliLaunchSpec& spec) { spec.system_prompt = "You are terse."; }},
      {"no system prompt", [](HeldStep&, CliLaunchSpec& spec) { spec.system_prompt.reset(); }},
      {"tools", [](HeldStep&, CliLaunchSpec& spec) { spec.tools[0]["description"] = "Reads a file."; }},
      {"environment", [](HeldStep&, CliLaunchSpec& spec) { spec.environment["HOME"] = "/root"; }},
      {"program", [](HeldStep&, CliLaunchSpec& spec) { spec.cli_program = "/data/cli/2.1.319/claude"; }},
      {"server name", [](HeldStep&, CliLaunchSpec& spec) { spec.mcp_server_name = "other"; }},
      {"earlier text changed", [](HeldStep& h, CliLaunchSpec&) { h.request[0] = user_text("Compare a and c"); }},
      {"argument 1 became 1.0",
       [](HeldStep& h, CliLaunchSpec&) {
         std::get<engine::ToolCallPart>(h.request[1].parts[1]).arguments = Json{{"path", "a"}, {"n", 1.0}};
       }},
      {"thinking added", [](HeldStep& h, CliLaunchSpec&) { h.request[1].parts.insert(h.request[1].parts.begin(), engine::ThinkingPart{"hm"}); }},
      {"no results", [](HeldStep& h, CliLaunchSpec&) { h.request.pop_back(); }},
      {"one result missing", [](HeldStep& h, CliLaunchSpec&) { h.request.back() = results_message({read_result("t1", "read", "ay")}); }},
      {"one result twice",
       [](HeldStep& h, CliLaunchSpec&) {
         h.request.back() = results_message({read_result("t1", "read", "ay"), read_result("t1", "read", "ay")});
       }},
      {"an extra result",
       [](HeldStep& h, CliLaunchSpec&) { h.request.back().parts.push_back(read_result("t3", "read", "see")); }},
      {"another tool name",
       [](HeldStep& h, CliLaunchSpec&) {
         h.request.back() = results_message({read_result("t1", "read", "ay"), read_result("t2", "write", "bee")});
       }},
      {"text after the results", [](HeldStep& h, CliLaunchSpec&) { h.request.push_back(user_text("and c?")); }},
      {"text among the results",
       [](HeldStep& h, CliLaunchSpec&) { h.request.back().parts.push_back(engine::TextPart{"and c?"}); }},
      {"the transcript shortened", [](HeldStep& h, CliLaunchSpec&) { h.request.erase(h.request.begin()); }},
  };
  for (const auto& [name, change] : cases) {
    HeldStep held = held_after_two_reads();
    CliLaunchSpec spec = held.state.spec;
    change(held, spec);
    EXPECT_FALSE(check_session_continuation(held.state, spec, held.request)) << name;
  }
}

TEST(SessionContinuation, TheAnsweredIdsAreThoseOfTheTrailingResultMessages) {
  const HeldStep held = held_after_two_reads();
  EXPECT_EQ(answered_tool_call_ids(held.request), (std::vector<std::string>{"t2", "t1"}));
  std::vector<EngineMessage> two = held.request;
  two.push_back(results_message({read_result("t3", "read", "c")}));
  EXPECT_EQ(answered_tool_call_ids(two), (std::vector<std::string>{"t3", "t2", "t1"}));
  // No attempt when the request ends with the assistant, or mixes text into its results.
  EXPECT_FALSE(answered_tool_call_ids(held.state.transcript));
  std::vector<EngineMessage> mixed = held.request;
  mixed.back().parts.push_back(engine::TextPart{"also"});
  EXPECT_FALSE(answered_tool_call_ids(mixed));
  EXPECT_FALSE(answered_tool_call_ids({}));
}

}  // namespace
}  // namespace corvanel::bridge
