#pragma once
// Which facts of the knowledge map a cram sheet covers and how the writer sees them: every
// proposition in the exam's scope as a candidate with its marks, the entailment chains the
// selection pulls premises through, the chosen facts with the reasons the model reads and the
// links among them; and the small pieces of the build's request and answer (the exam id, the
// minutes, the title, the usage). Pure: reads what the caller loaded for the request.
//
//   auto [candidates, chains] = cram_candidates(knowledge, doc, exam);
//   auto picks = store::select_cram_nodes(candidates, chains, cram_fact_limit(minutes));
//   auto input = build_cram_input(knowledge, candidates, picks, exam, minutes);
#include "agents/cram/writer.h"
#include "app/refusal.h"
#include "app/review/knowledge.h"
#include "base/json.h"
#include "store/cram/selection.h"
#include "store/review/days.h"
#include "store/review/document.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::app {

// "examId": absent or null is no exam; a string is trimmed and must not be blank. Otherwise
// invalid_input "examId must be a string when given".
std::expected<std::optional<std::string>, Refusal> read_exam_id(const Json& body);
// "minutes": absent or null is 10; otherwise exactly the integer 5 or 10 (not 5.0, not "5").
// Otherwise invalid_input bad_minutes "minutes must be 5 or 10".
std::expected<std::uint8_t, Refusal> read_cram_minutes(const Json& body);

// How many facts the selection may offer the model: 15 below 6 minutes, else 30.
std::size_t cram_fact_limit(std::uint8_t minutes);

struct CramCandidates {
  std::vector<store::CramCandidate> candidates;  // in node order
  std::vector<store::CramLink> chains;           // the entailments, by chain id
};

// One candidate per node the exam covers (every node without an exam): its link count (chains
// naming it, each once), its marks, whether it concludes an entailment, and its review
// strength (2 without an item).
CramCandidates cram_candidates(const ReviewKnowledge& knowledge, const store::review::ReviewDoc& doc,
                               const store::review::ExamGoal* exam);

// Why a pick was chosen, in the fixed order of the labels ("important for the exam", ...,
// "premise of a chosen conclusion").
std::vector<std::string> cram_reasons(const store::CramCandidate& candidate, std::uint8_t category);

using CandidatesById = std::unordered_map<std::string_view, const store::CramCandidate*>;

// The fact of one pick: the node's id, name, statement and discipline label (the key itself
// when the table does not know it), with its reasons; none when the node or its candidate is gone.
std::optional<agents::cram::CramFact> cram_fact(const ReviewKnowledge& knowledge, const CandidatesById& candidates,
                                                const store::CramPick& pick);

// The writer's input: the picks' facts in pick order, every chain (any relation) that lies
// within the picks, the exam's name and date.
agents::cram::CramInput build_cram_input(const ReviewKnowledge& knowledge,
                                         const std::vector<store::CramCandidate>& candidates,
                                         const std::vector<store::CramPick>& picks,
                                         const store::review::ExamGoal* exam, std::uint8_t minutes);

// "Cram sheet — <exam name>", or without an exam "Cram sheet — <Mon D>" of the local date.
std::string cram_sheet_title(const store::review::ExamGoal* exam, std::int64_t now_ms,
                             const store::review::ZoneSource& zone);

// What the model calls of one build used. The cost stays known only while every completed
// call reported one.
struct CramUsageTally {
  std::uint64_t input_tokens = 0;  // input, cache reads and cache writes
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd = 0.0;
  std::uint32_t calls = 0;
};

// {"inputTokens", "outputTokens", "costUsd" (null when unknown)}.
Json cram_usage_json(const CramUsageTally& tally);

}  // namespace corvanel::app
