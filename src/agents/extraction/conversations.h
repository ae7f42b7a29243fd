#pragma once
// The two model conversations of a part run. `run_extractor` asks the extractor model for the
// part's propositions and chains; `run_auditor` asks the auditor model which of them are nodes
// the graph already holds. Each is one bounded conversation: a system prompt, one opening
// message, tools of which one, `submit`, is the deliverable. The loop calls the model, answers
// every tool call, nudges the model when it answers in prose, and ends with the first response
// whose `submit` passed its check, or fails once its call budget is spent.
//
//   auto extracted = co_await run_extractor(source, digest_text, digest_ids, passages, engine, cancel);
//   record_stage(usage.extractor, std::move(extracted.usage));  // recorded whether it succeeded or not
//   if (!extracted.result) co_return std::unexpected(std::move(extracted.result.error()));
//
// Nothing of a conversation is stored or shown; only the accepted value and the usage of each
// model call leave it.
#include "agents/extraction/auditor/link_tool.h"
#include "agents/extraction/extractor.h"
#include "agents/tools/graphmap/graph_map.h"
#include "agents/turn/chat_window.h"
#include "base/async/cancel.h"
#include "engine/engine.h"
#include "store/session/usage.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::extraction {

inline constexpr std::size_t kExtractorCallBudget = 4;
inline constexpr std::size_t kAuditorCallBudget = 16;

inline constexpr std::string_view kExtractorNudge =
    "Deliver your findings as ONE `submit` call \xE2\x80\x94 prose is not a deliverable here.";
inline constexpr std::string_view kAuditorNudge =
    "Deliver your verdicts as ONE `submit` call (links required, empty when everything creates).";
inline constexpr std::string_view kExtractorBudgetSpent =
    "the extractor never produced a valid submit within its turn budget";
inline constexpr std::string_view kAuditorBudgetSpent = "the auditor never produced a valid submit within its turn budget";
inline constexpr std::string_view kStreamEndedAbruptly = "the engine stream ended abruptly";
inline constexpr std::string_view kAborted = "aborted";

// The usage of one conversation: "{provider}:{model}" of its engine, and one step per model
// call that ended with an answer or with a failure other than an abort, in call order.
struct ConversationUsage {
  std::string model;
  std::vector<store::session::CallUsage> steps;
};

// The accepted value or the failure text, with the usage gathered either way.
template <class T>
struct ConversationOutcome {
  std::expected<T, std::string> result;
  ConversationUsage usage;
};

// The auditor's system prompt.
std::string_view audit_system_prompt();

// Each model call is fitted in `window`, the source chat's (null for a source that is no
// chat), and a refusal for the context size teaches it (turn::run_in_window).
//
// The opening message is the digest text, a blank line and the source text (the source alone
// without a digest). `digest_ids` are the stored node ids the digest shows; chains may name them.
boost::asio::awaitable<ConversationOutcome<ExtractionSubmission>> run_extractor(
    std::string source_text, std::optional<std::string> digest_text, std::set<std::string> digest_ids,
    PassageIds passages, engine::EnginePtr engine, base::CancelSignal cancel, turn::ChatWindowPtr window);

// The opening message states the graph's node count and the subject (the label of
// `discipline`, or "none") and lists the propositions. The auditor reads the graph through
// `find`, `list_sessions` and `list_propositions` over `graph_reader`.
boost::asio::awaitable<ConversationOutcome<AuditLinks>> run_auditor(
    std::vector<store::graph::ExtractedProposition> propositions, std::uint64_t node_count,
    std::optional<std::string> discipline, graphmap::GraphMapPtr graph_reader, engine::EnginePtr engine,
    base::CancelSignal cancel, turn::ChatWindowPtr window);

}  // namespace corvanel::agents::extraction
