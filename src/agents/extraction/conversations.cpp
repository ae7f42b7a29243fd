#include "agents/extraction/conversations.h"

#include "agents/prompts/text_data.h"
#include "agents/text/record_helpers.h"
#include "agents/tools/graphmap/map_tools.h"
#include "agents/tools/input_schema.h"
#include "agents/turn/run_tool_call.h"
#include "agents/turn/tool_results.h"
#include "tools/registry.h"
#include "tools/validate.h"

#include <utility>
#include <variant>

namespace corvanel::agents::extraction {
namespace {

namespace asio = boost::asio;
using engine::EngineMessage;
using engine::MessageRole;
using engine::ToolCallPart;
using engine::ToolResultPart;
using turn::not_run_result;
using turn::output_result;
using turn::text_result;

struct Conversation {
  std::string system;
  std::vector<engine::ToolDefinition> tools;
  std::size_t budget = 0;
  std::string_view nudge;
  std::string_view budget_spent;
};

// The check of a `submit` call: the arguments repaired against the tool's schema, then
// `parse` (the accepted value or the problem list). The later accepted value of one response
// replaces the earlier.
template <class T, class Parse>
ToolResultPart answer_submit(const ToolCallPart& call, const Json& schema, Parse parse, std::optional<T>& accepted) {
  Json arguments = corvanel::tools::coerce_tool_arguments(call.arguments, schema);
  auto checked = parse(arguments);
  if (!checked) return text_result(call, tools::invalid_input_text(kSubmitToolName, checked.error()), true);
  accepted = std::move(*checked);
  return text_result(call, "accepted", false);
}

// The loop both conversations share. `answer` is a coroutine taking one tool call and giving
// its result; it sets `accepted` when a `submit` passed.
template <class T, class Answer>
asio::awaitable<std::expected<T, std::string>> converse(const engine::Engine& engine, const std::string& model,
                                                         Conversation conversation, std::string opening,
                                                         Answer& answer, std::optional<T>& accepted,
                                                         base::CancelSignal cancel, ConversationUsage& usage,
                                                         turn::ChatWindow* window) {
  std::vector<EngineMessage> messages;
  messages.push_back(EngineMessage{{engine::TextPart{std::move(opening)}}, MessageRole::user});
  for (std::size_t calls = 0;; ++calls) {
    if (calls == conversation.budget) co_return std::unexpected(std::string(conversation.budget_spent));

    engine::EngineRequest request;
    request.model = model;
    request.system = conversation.system;
    request.messages = messages;
    request.tools = conversation.tools;
    request.cancel = cancel;
    std::optional<engine::EngineEvent> terminal = co_await turn::run_in_window(engine, std::move(request), window);
    if (!terminal) co_return std::unexpected(std::string(kStreamEndedAbruptly));
    if (auto* failed = std::get_if<engine::Failed>(&terminal->value)) {
      if (failed->error.kind == engine::EngineErrorKind::cancelled) co_return std::unexpected(std::string(kAborted));
      usage.steps.push_back(text::call_usage_from_engine(failed->reply.usage));
      co_return std::unexpected(std::move(failed->error.message));
    }

    auto& done = std::get<engine::Done>(terminal->value);
    usage.steps.push_back(text::call_usage_from_engine(done.reply.usage));
    std::vector<ToolCallPart> tool_calls = turn::tool_calls_in(done.reply.parts);
    messages.push_back(EngineMessage{std::move(done.reply.parts), MessageRole::assistant});

    EngineMessage reply{{}, MessageRole::user};
    if (done.stop_reason == engine::StopReason::tool_use && !tool_calls.empty()) {
      for (const ToolCallPart& call : tool_calls) reply.parts.emplace_back(co_await answer(call));
      messages.push_back(std::move(reply));
      if (accepted) co_return std::move(*accepted);
      continue;
    }
    for (const ToolCallPart& call : tool_calls) reply.parts.emplace_back(not_run_result(call));
    reply.parts.emplace_back(engine::TextPart{std::string(conversation.nudge)});
    messages.push_back(std::move(reply));
  }
}

std::string usage_model(const engine::EngineDescriptor& descriptor) {
  return descriptor.provider + ":" + descriptor.model;
}

}  // namespace

std::string_view audit_system_prompt() { return prompts::text::extraction_audit; }

asio::awaitable<ConversationOutcome<ExtractionSubmission>> run_extractor(
    std::string source_text, std::optional<std::string> digest_text, std::set<std::string> digest_ids,
    PassageIds passages, engine::EnginePtr engine, base::CancelSignal cancel, turn::ChatWindowPtr window) {
  const engine::EngineDescriptor descriptor = engine->describe();
  ConversationUsage usage{usage_model(descriptor), {}};

  Conversation conversation{extraction_system_prompt(passages), {extractor_tool(passages)}, kExtractorCallBudget,
                            kExtractorNudge, kExtractorBudgetSpent};
  std::string opening = digest_text ? *digest_text + "\n\n" + source_text : std::move(source_text);

  std::optional<ExtractionSubmission> accepted;
  auto answer = [&](const ToolCallPart& call) -> asio::awaitable<ToolResultPart> {
    if (call.name != kSubmitToolName) {
      co_return text_result(call, "Unknown tool: " + call.name + "; only `submit` exists here.", true);
    }
    const Json schema = extractor_tool(passages).input_schema;
    auto parse = [&](const Json& arguments) { return parse_extraction_submission(arguments, passages, digest_ids); };
    co_return answer_submit(call, schema, parse, accepted);
  };
  auto result = co_await converse(*engine, descriptor.model, std::move(conversation), std::move(opening), answer,
                                  accepted, std::move(cancel), usage, window.get());
  co_return ConversationOutcome<ExtractionSubmission>{std::move(result), std::move(usage)};
}

asio::awaitable<ConversationOutcome<AuditLinks>> run_auditor(std::vector<store::graph::ExtractedProposition> propositions,
                                                            std::uint64_t node_count,
                                                            std::optional<std::string> discipline,
                                                            graphmap::GraphMapPtr graph_reader,
                                                            engine::EnginePtr engine, base::CancelSignal cancel,
                                                            turn::ChatWindowPtr window) {
  const engine::EngineDescriptor descriptor = engine->describe();
  ConversationUsage usage{usage_model(descriptor), {}};

  corvanel::tools::ToolRegistry registry;
  for (auto& tool : graphmap::audit_map_tools(std::move(graph_reader))) corvanel::tools::register_tool(registry, tool);
  std::vector<engine::ToolDefinition> definitions = corvanel::tools::tool_definitions(registry);
  definitions.push_back(submit_tool_definition());
  Conversation conversation{std::string(audit_system_prompt()), std::move(definitions), kAuditorCallBudget,
                            kAuditorNudge, kAuditorBudgetSpent};

  std::set<std::string> submitted_ids;
  for (const auto& proposition : propositions) submitted_ids.insert(proposition.id);
  std::optional<std::string_view> subject;
  if (discipline) subject = *discipline;
  std::string opening = audit_input_text(propositions, node_count, subject);

  std::optional<AuditLinks> accepted;
  auto answer = [&](const ToolCallPart& call) -> asio::awaitable<ToolResultPart> {
    if (call.name == kSubmitToolName) {
      const Json schema = submit_tool_definition().input_schema;
      auto parse = [&](const Json& arguments) { return parse_audit_links(arguments, submitted_ids); };
      co_return answer_submit(call, schema, parse, accepted);
    }
    corvanel::tools::ToolOutput output = co_await turn::run_tool_call(registry, call.name, call.arguments, cancel);
    co_return output_result(call, std::move(output));
  };
  auto result = co_await converse(*engine, descriptor.model, std::move(conversation), std::move(opening), answer,
                                  accepted, cancel, usage, window.get());
  co_return ConversationOutcome<AuditLinks>{std::move(result), std::move(usage)};
}

}  // namespace corvanel::agents::extraction
