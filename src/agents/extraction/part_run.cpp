#include "agents/extraction/part_run.h"

#include "agents/extraction/conversations.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "store/graph/files.h"

#include <utility>
#include <variant>

namespace corvanel::agents::extraction {
namespace {

namespace asio = boost::asio;
using store::graph::Merged;
using PartResult = std::expected<Merged, std::string>;

constexpr std::string_view kChatVanished = "the chat vanished mid-run; nothing merged";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The conversation's steps go to the batch's stage, which then names the conversation's model.
void record_stage(StageUsage& stage, ConversationUsage usage) {
  stage.model = std::move(usage.model);
  for (auto& step : usage.steps) stage.steps.push_back(std::move(step));
}

}  // namespace

asio::awaitable<PartResult> run_extraction_part(ExtractionPart part) {
  ExtractionRegistry& registry = *part.registry;
  RunEntry& entry = *part.run;
  const std::shared_ptr<store::graph::GraphStore> graph = registry.graph;

  auto read_digest = [graph, chat_id = part.chat_id] { return graph_digest_for_source(*graph, chat_id); };
  auto digest = co_await base::run_blocking(std::move(read_digest));
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  set_run_phase(registry, entry, ExtractionPhase::queued);
  auto permit = co_await registry.extract_permits.acquire(part.cancel);
  if (!permit) {
    if (permit.error() == base::SemaphoreError::cancelled) co_return failure(kAborted);
    co_return std::unexpected("semaphore closed: " + std::string(base::message(permit.error())));
  }
  if (part.cancel.is_cancelled()) co_return failure(kAborted);

  set_run_phase(registry, entry, ExtractionPhase::extracting);
  auto extracted = co_await run_extractor(std::move(part.source_text), std::move(digest->text),
                                          std::move(digest->node_ids), std::move(part.passage_ids), part.extractor,
                                          part.cancel, part.window);
  record_stage(part.usage.extractor, std::move(extracted.usage));
  set_run_usage(entry, part.usage);
  if (!extracted.result) co_return std::unexpected(std::move(extracted.result.error()));
  ExtractionSubmission submission = std::move(*extracted.result);
  permit->release();

  set_run_phase(registry, entry, ExtractionPhase::waiting);
  auto lock = co_await registry.graph_lock.lock(part.cancel);
  if (!lock) co_return failure(kAborted);

  set_run_phase(registry, entry, ExtractionPhase::auditing);
  auto read_nodes = [graph] { return store::graph::read_node_lines(*graph); };
  auto nodes = co_await base::run_blocking(std::move(read_nodes));
  if (!nodes) co_return std::unexpected(nodes.error().text());

  AuditLinks verdicts;
  if (!submission.propositions.empty()) {
    auto audited = co_await run_auditor(submission.propositions, nodes->records.size(), part.discipline,
                                        registry.knowledge, part.auditor, part.cancel, part.window);
    record_stage(part.usage.auditor, std::move(audited.usage));
    set_run_usage(entry, part.usage);
    if (!audited.result) co_return std::unexpected(std::move(audited.result.error()));
    verdicts = std::move(*audited.result);
  } else {
    set_run_usage(entry, part.usage);
  }
  if (part.cancel.is_cancelled()) co_return failure(kAborted);

  set_run_phase(registry, entry, ExtractionPhase::merging);
  store::graph::AuditedBatch batch;
  batch.chat_id = part.chat_id;
  batch.propositions = std::move(submission.propositions);
  batch.chains = std::move(submission.chains);
  batch.coverage_rows = std::move(part.coverage_rows);
  batch.discipline = std::move(part.discipline);
  batch.links = std::move(verdicts.links);
  batch.cross_discipline = std::move(verdicts.cross_discipline);
  auto merge = [graph, batch = std::move(batch), source_alive = std::move(part.source_alive)]() mutable {
    batch.chat_alive = source_alive ? source_alive() : true;
    batch.created_at = base::now_iso_timestamp();
    auto outcome = store::graph::merge_extraction_into_graph(*graph, std::move(batch));
    std::uint64_t revision = 0;
    if (outcome && std::holds_alternative<Merged>(*outcome)) revision = store::graph::graph_revision(*graph);
    return std::pair{std::move(outcome), revision};
  };
  auto [outcome, revision] = co_await base::run_blocking(std::move(merge));
  lock->release();

  if (!outcome) co_return std::unexpected(outcome.error().text());
  if (std::holds_alternative<store::graph::ChatVanished>(*outcome)) co_return failure(kChatVanished);
  broadcast_progress(registry, extraction_event::GraphChanged{revision, part.chat_id});
  co_return std::get<Merged>(*outcome);
}

}  // namespace corvanel::agents::extraction
