#include "agents/extraction/conversations.h"

#include "base/async/runtime.h"
#include "support/scripted_engine.h"

#include <gtest/gtest.h>

namespace corvanel::agents::extraction {
namespace {

using engine::Done;
using engine::EngineEvent;
using engine::EngineMessage;
using engine::EnginePart;
using engine::EngineRequest;
using engine::StopReason;
using engine::TextPart;
using engine::ToolCallPart;
using engine::ToolResultPart;
using corvanel::testing::EngineScript;
using corvanel::testing::ScriptedEngine;
using Texts = std::vector<std::string>;

constexpr const char* kValid = R"({"propositions":[{"id":"p1","name":"Osmosis","statement":"Water crosses membranes."}],"chains":[]})";

EngineEvent done(std::vector<EnginePart> parts, StopReason reason = StopReason::tool_use, std::uint64_t input = 10) {
  engine::EngineReply reply;
  reply.usage = {input, 5, 1, 2};
  reply.parts = std::move(parts);
  reply.stop_reason = reason;
  return EngineEvent{Done{std::move(reply), reason}};
}

EngineEvent failed(std::string message, engine::EngineErrorKind kind) {
  engine::EngineReply reply;
  reply.usage = {7, 0, 0, 0};
  return EngineEvent{engine::Failed{std::move(reply), engine::EngineError{std::move(message), kind}}};
}

ToolCallPart call(std::string id, std::string name, const char* arguments) {
  return ToolCallPart{std::move(id), std::move(name), Json::parse(arguments)};
}

// The results of the user message that answered a response, as "{id} {error?}: {text}".
Texts results_of(const EngineMessage& message) {
  Texts texts;
  for (const auto& part : message.parts) {
    if (const auto* result = std::get_if<ToolResultPart>(&part)) {
      std::string text = result->tool_call_id + (result->is_error ? " error: " : ": ");
      for (const auto& item : result->content) text += std::get<engine::ToolResultText>(item).text;
      texts.push_back(std::move(text));
    } else if (const auto* prose = std::get_if<TextPart>(&part)) {
      texts.push_back("text: " + prose->text);
    }
  }
  return texts;
}

std::string opening_text(const EngineRequest& request) {
  return std::get<TextPart>(request.messages.at(0).parts.at(0)).text;
}

class FakeGraphMap final : public graphmap::GraphMap {
 public:
  mutable std::vector<std::string> patterns;  // of every find
  graphmap::MapResult<std::vector<graphmap::MapSession>> birth_sessions() const override {
    return std::vector<graphmap::MapSession>{{"chat_a", "Cells", "chat", std::nullopt, std::nullopt, 1}};
  }
  graphmap::MapResult<std::optional<std::vector<graphmap::MapProposition>>> session_propositions(
      std::string_view) const override {
    return std::nullopt;
  }
  graphmap::MapResult<std::vector<graphmap::MapProposition>> find_propositions(std::string_view pattern) const override {
    patterns.emplace_back(pattern);
    if (pattern != "osmosis") return std::vector<graphmap::MapProposition>{};
    return std::vector<graphmap::MapProposition>{
        {"prop_1", "Osmosis", "Water moves across membranes.", {}, "chat_a", "biology"}};
  }
};

class ConversationTest : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(rt.executor());

  ConversationOutcome<ExtractionSubmission> extract(std::optional<std::string> digest = std::nullopt,
                                                    PassageIds passages = std::nullopt,
                                                    base::CancelSignal cancel = {}) {
    return rt.block_on(run_extractor("FILE notes.md (part 1/1)\n\nWater crosses membranes.", std::move(digest),
                                     {"prop_old"}, std::move(passages), engine, std::move(cancel), nullptr));
  }

  std::shared_ptr<FakeGraphMap> map = std::make_shared<FakeGraphMap>();

  ConversationOutcome<AuditLinks> audit(std::uint64_t node_count = 3, base::CancelSignal cancel = {}) {
    std::vector<store::graph::ExtractedProposition> propositions = {
        {"p1", "Osmosis", "Water crosses membranes.", {"osmotic flow"}, "m1"},
        {"p2", "Gradient", "Solutes set the gradient.", {}, "m1"},
    };
    return rt.block_on(run_auditor(std::move(propositions), node_count, "biology", map,
                                   engine, std::move(cancel), nullptr));
  }
};

TEST_F(ConversationTest, ExtractorOpensWithTheDigestAndEndsAtTheFirstAcceptedSubmit) {
  engine->push({done({TextPart{"Here you go."}, call("c1", "submit", R"({"propositions":[],"chains":[{"premises":["prop_old"],"conclusion":"prop_old"}]})")})});
  engine->push({done({call("c2", "submit", R"({"propositions":[{"id":"p1","name":"Osmosis","statement":"s","messageId":"m1"}],"chains":[]})")}, StopReason::tool_use, 12)});
  auto outcome = extract(std::string("The graph so far for this source:\n\nprop_old \xE2\x80\x94 Old: a claim"),
                         std::set<std::string>{"m1"});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(outcome.result->propositions.at(0).message_id, "m1");
  EXPECT_EQ(outcome.usage.model, "scripted:scripted-model");
  ASSERT_EQ(outcome.usage.steps.size(), 2u);
  EXPECT_EQ(outcome.usage.steps[1].input_tokens, 12u);
  EXPECT_EQ(outcome.usage.steps[1].cache_write_tokens, 2u);
  EXPECT_EQ(outcome.usage.steps[1].reasoning_tokens, std::nullopt);

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  const EngineRequest& first = requests[0];
  const EngineRequest& second = requests[1];
  EXPECT_EQ(opening_text(first),
            "The graph so far for this source:\n\nprop_old \xE2\x80\x94 Old: a claim\n\nFILE notes.md (part 1/1)\n\n"
            "Water crosses membranes.");
  EXPECT_EQ(first.model, "scripted-model");
  EXPECT_EQ(first.system, extraction_system_prompt(std::set<std::string>{}));
  ASSERT_EQ(first.tools.size(), 1u);
  EXPECT_EQ(first.tools[0].input_schema, extractor_tool(std::set<std::string>{}).input_schema);
  EXPECT_EQ(first.thinking_level, std::nullopt);
  EXPECT_EQ(first.chat_id, std::nullopt);
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[1].role, engine::MessageRole::assistant);
  EXPECT_EQ(second.messages[1].parts.size(), 2u);
  EXPECT_EQ(results_of(second.messages[2]),
            (Texts{"c1 error: Invalid tool input for tool submit: chain 1 lists its conclusion `prop_old` among its own "
                   "premises"}));

  // Without a digest the source text is the whole opening message.
  engine->push({done({call("c1", "submit", kValid)})});
  ASSERT_TRUE(extract().result.has_value());
  const auto notes = engine->requests().at(2);
  EXPECT_EQ(opening_text(notes), "FILE notes.md (part 1/1)\n\nWater crosses membranes.");
  EXPECT_EQ(notes.system, extraction_system_prompt(std::nullopt));
}

TEST_F(ConversationTest, ExtractorBudgetIsFourCalls) {
  for (int i = 0; i < 5; ++i) engine->push({done({TextPart{"Let me think."}}, StopReason::stop)});
  auto outcome = extract();
  EXPECT_EQ(outcome.result, std::unexpected(std::string(kExtractorBudgetSpent)));
  EXPECT_EQ(outcome.usage.steps.size(), 4u);
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(results_of(requests[3].messages.back()), (Texts{"text: " + std::string(kExtractorNudge)}));
  EXPECT_EQ(requests[3].messages.size(), 7u);
}

TEST_F(ConversationTest, EveryCallOfAResponseIsAnswered) {
  // Two accepted submits: the later value is kept. A refused one beside an accepted one still
  // ends the conversation. Another tool is refused by name.
  engine->push({done({call("a", "find", R"({"pattern":"x"})"), call("b", "submit", kValid)}, StopReason::stop)});
  engine->push({done({call("c", "submit", R"({"propositions":[]})"),
                      call("d", "submit", R"({"propositions":[{"id":"p1","name":"First","statement":"s"}],"chains":[]})"),
                      call("e", "submit", R"({"propositions":[{"id":"p1","name":"Second","statement":"s"}],"chains":[]})")})});
  auto outcome = extract();
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(outcome.result->propositions.at(0).name, "Second");

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  // A response that did not stop for tool use: its calls are answered as not run, then the nudge.
  EXPECT_EQ(results_of(requests[1].messages[2]),
            (Texts{"a error: This call was not run: the response did not stop for tool use. Make the call again.",
                   "b error: This call was not run: the response did not stop for tool use. Make the call again.",
                   "text: " + std::string(kExtractorNudge)}));
}

TEST_F(ConversationTest, UnknownToolsAndArgumentsSentAsText) {
  engine->push({done({call("a", "find", R"({"pattern":"x"})")})});
  engine->push({done({ToolCallPart{"b", "submit", Json(std::string(kValid))}})});
  auto outcome = extract();
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(results_of(engine->requests().at(1).messages[2]),
            (Texts{"a error: Unknown tool: find; only `submit` exists here."}));
}

TEST_F(ConversationTest, EngineFailures) {
  engine->push({EngineEvent{engine::TextDelta{"half"}}});
  auto cut = extract();
  EXPECT_EQ(cut.result, std::unexpected(std::string(kStreamEndedAbruptly)));
  EXPECT_TRUE(cut.usage.steps.empty());

  engine->push({done({TextPart{"prose"}}, StopReason::stop)});
  engine->push({failed("rate limited: slow down", engine::EngineErrorKind::rate_limit)});
  auto refused = extract();
  EXPECT_EQ(refused.result, std::unexpected(std::string("rate limited: slow down")));
  ASSERT_EQ(refused.usage.steps.size(), 2u);
  EXPECT_EQ(refused.usage.steps[1].input_tokens, 7u);

  // An aborted call fails the conversation with "aborted" and records no usage for it.
  base::CancelSignal cancel;
  cancel.cancel();
  engine->push({done({TextPart{"prose"}}, StopReason::stop)});
  engine->push(EngineScript{{}, true});  // fails as a real engine does once the request is cancelled
  auto aborted = extract(std::nullopt, std::nullopt, cancel);
  EXPECT_EQ(aborted.result, std::unexpected(std::string(kAborted)));
  EXPECT_EQ(aborted.usage.steps.size(), 1u);
}

TEST_F(ConversationTest, AuditorOpensWithTheBatchAndOffersTheGraphToolsBeforeSubmit) {
  engine->push({done({call("a", "list_sessions", "{}"), call("b", "submit", R"({"links":[{"id":"p9","linkTo":"prop_1"}]})")})});
  engine->push({done({call("c", "submit", R"({"links":[{"id":"p1","linkTo":"prop_1","crossDiscipline":true}]})"),
                      call("d", "find", R"({"pattern":"osmosis"})"), call("e", "find", "{}")})});
  auto outcome = audit();
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(outcome.result->links, (std::map<std::string, std::string>{{"p1", "prop_1"}}));
  EXPECT_EQ(outcome.result->cross_discipline, (std::set<std::string>{"p1"}));
  EXPECT_EQ(outcome.usage.steps.size(), 2u);
  // The graph tool beside the accepted submit still ran; the one with bad arguments did not.
  EXPECT_EQ(map->patterns, (Texts{"osmosis"}));

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(opening_text(requests[0]),
            "The graph currently holds 3 nodes.\n\nSubmitted propositions (subject: Biology):\n\n"
            "p1 \xE2\x80\x94 Osmosis: Water crosses membranes. (aliases: osmotic flow)\n"
            "p2 \xE2\x80\x94 Gradient: Solutes set the gradient.");
  EXPECT_EQ(requests[0].system, std::string(audit_system_prompt()));
  Texts tool_names;
  for (const auto& tool : requests[0].tools) tool_names.push_back(tool.name);
  EXPECT_EQ(tool_names, (Texts{"find", "list_sessions", "list_propositions", "submit"}));
  EXPECT_EQ(results_of(requests[1].messages[2]),
            (Texts{"a: Cells \xE2\x80\x94 chat, 1 proposition (id: chat_a)",
                   "b error: Invalid tool input for tool submit: link 1: `p9` is not one of the submitted proposition ids"}));
}

TEST_F(ConversationTest, AuditorAcceptsEmptyLinksAndAllowsSixteenCalls) {
  for (int i = 0; i < 15; ++i) engine->push({done({TextPart{"Checking."}}, StopReason::stop)});
  engine->push({done({call("z", "submit", R"({"links":"[]"})")})});
  auto outcome = audit(1);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
  EXPECT_EQ(*outcome.result, AuditLinks{});
  EXPECT_EQ(engine->requests().size(), 16u);
  EXPECT_TRUE(opening_text(engine->requests()[0]).starts_with("The graph currently holds 1 node.\n\n"));

  for (int i = 0; i < 17; ++i) engine->push({done({TextPart{"Checking."}}, StopReason::stop)});
  auto spent = audit();
  EXPECT_EQ(spent.result, std::unexpected(std::string(kAuditorBudgetSpent)));
  EXPECT_EQ(spent.usage.steps.size(), 16u);
}

TEST(AuditPrompt, SixParagraphsUnderTheHeading) {
  const std::string prompt(audit_system_prompt());
  EXPECT_TRUE(prompt.starts_with("# Audit\n\n"));
  std::size_t paragraphs = 0;
  for (std::size_t at = 0; (at = prompt.find("\n\n", at)) != std::string::npos; at += 2) ++paragraphs;
  EXPECT_EQ(paragraphs, 6u);
  for (const char* marker : {"\n\nEQUIVALENCE BIAS", "\n\nSUBJECTS", "\n\nOPPOSITION IS NOT IDENTITY",
                             "`crossDiscipline: true`", "`list_sessions`", "`list_propositions`", "`find`"}) {
    EXPECT_NE(prompt.find(marker), std::string::npos) << marker;
  }
  EXPECT_TRUE(prompt.ends_with(
      "\n\nThe `links` field is required even when empty (empty means: every proposition creates)."));
}

}  // namespace
}  // namespace corvanel::agents::extraction
