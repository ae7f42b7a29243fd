#include "app/cram/facts.h"

#include "base/unicode.h"
#include "store/graph/lines.h"
#include "store/review/node_state.h"
#include "store/subject.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace corvanel::app {

namespace {

namespace review = store::review;
using store::graph::ChainRelation;

}  // namespace

std::expected<std::optional<std::string>, Refusal> read_exam_id(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find("examId");
  if (found == body.end() || found->is_null()) return std::nullopt;
  if (found->is_string()) {
    std::string trimmed(base::trim(found->get_ref<const std::string&>()));
    if (!trimmed.empty()) return trimmed;
  }
  return std::unexpected(invalid_input("examId must be a string when given"));
}

std::expected<std::uint8_t, Refusal> read_cram_minutes(const Json& body) {
  if (!body.is_object()) return std::uint8_t{10};
  auto found = body.find("minutes");
  if (found == body.end() || found->is_null()) return std::uint8_t{10};
  if (found->is_number_integer()) {
    const auto minutes = found->get<std::int64_t>();
    if (minutes == 5 || minutes == 10) return static_cast<std::uint8_t>(minutes);
  }
  return std::unexpected(refuse(RefusalKind::invalid_input, "bad_minutes", "minutes must be 5 or 10"));
}

std::size_t cram_fact_limit(std::uint8_t minutes) { return minutes < 6 ? 15 : 30; }

CramCandidates cram_candidates(const ReviewKnowledge& knowledge, const review::ReviewDoc& doc,
                               const review::ExamGoal* exam) {
  const auto& graph = *knowledge.graph;
  std::unordered_map<std::string_view, std::uint64_t> link_counts;
  std::unordered_set<std::string_view> conclusions;
  for (const auto& chain : graph.chains) {
    std::unordered_set<std::string_view> named;
    for (const std::uint32_t premise : graph.premises(chain)) named.insert(graph.nodes[premise].id);
    named.insert(graph.conclusion_id(chain));
    for (const auto id : named) ++link_counts[id];
    if (chain.relation == ChainRelation::entails) conclusions.insert(graph.conclusion_id(chain));
  }

  CramCandidates out;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const auto& node = graph.nodes[i];
    if (!review::exam_covers_node(exam, node)) continue;
    store::CramCandidate candidate;
    candidate.id = node.id;
    candidate.name = node.name;
    if (auto count = link_counts.find(node.id); count != link_counts.end()) candidate.link_count = count->second;
    const store::session::NodeMarks marks = knowledge.marks_of(i);
    candidate.exam_important = marks.exam > 0;
    candidate.confusing = marks.confusing > 0;
    candidate.key_idea = marks.key > 0;
    candidate.shaky = marks.shaky;
    candidate.chain_conclusion = conclusions.contains(node.id);
    if (auto item = doc.nodes.find(node.id); item != doc.nodes.end()) candidate.strength = item->second.strength;
    out.candidates.push_back(std::move(candidate));
  }

  std::vector<const store::graph::ModelChain*> entailments;
  for (const auto& chain : graph.chains) {
    if (chain.relation == ChainRelation::entails) entailments.push_back(&chain);
  }
  std::stable_sort(entailments.begin(), entailments.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  for (const auto* chain : entailments) {
    out.chains.push_back(store::CramLink{graph.premise_ids(*chain), std::string(graph.conclusion_id(*chain))});
  }
  return out;
}

std::vector<std::string> cram_reasons(const store::CramCandidate& candidate, std::uint8_t category) {
  std::vector<std::string> reasons;
  if (candidate.exam_important) reasons.emplace_back("important for the exam");
  if (candidate.confusing) reasons.emplace_back("confusing");
  if (candidate.shaky && !candidate.confusing) reasons.emplace_back("shaky");
  if (candidate.strength <= 1) reasons.emplace_back("weak in review");
  if (candidate.key_idea) reasons.emplace_back("key idea or definition");
  if (candidate.chain_conclusion) reasons.emplace_back("conclusion of a chain");
  if (candidate.link_count >= 2) reasons.emplace_back("central: many links");
  if (category == 4) reasons.emplace_back("premise of a chosen conclusion");
  return reasons;
}

std::optional<agents::cram::CramFact> cram_fact(const ReviewKnowledge& knowledge, const CandidatesById& candidates,
                                                const store::CramPick& pick) {
  const auto& nodes = knowledge.graph->nodes;
  auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == pick.id; });
  if (node == nodes.end()) return std::nullopt;
  auto candidate = candidates.find(pick.id);
  if (candidate == candidates.end()) return std::nullopt;
  agents::cram::CramFact fact{node->id, node->name, node->statement, cram_reasons(*candidate->second, pick.category),
                              std::nullopt};
  if (node->discipline) {
    auto label = store::discipline_label(*node->discipline);
    fact.discipline = label ? std::string(*label) : *node->discipline;
  }
  return fact;
}

agents::cram::CramInput build_cram_input(const ReviewKnowledge& knowledge,
                                         const std::vector<store::CramCandidate>& candidates,
                                         const std::vector<store::CramPick>& picks, const review::ExamGoal* exam,
                                         std::uint8_t minutes) {
  CandidatesById by_id;
  for (const auto& candidate : candidates) by_id.emplace(candidate.id, &candidate);
  agents::cram::CramInput input;
  input.minutes = minutes;
  std::unordered_set<std::string_view> picked;
  for (const auto& pick : picks) {
    picked.insert(pick.id);
    if (auto fact = cram_fact(knowledge, by_id, pick)) input.facts.push_back(std::move(*fact));
  }
  const auto& graph = *knowledge.graph;
  for (const auto& chain : graph.chains) {
    if (!review::chain_within_selection(picked, graph, chain)) continue;
    agents::cram::CramLink link{graph.premise_ids(chain), std::string(graph.conclusion_id(chain)),
                                std::string(store::graph::chain_relation_name(chain.relation)), std::nullopt};
    if (chain.relation != ChainRelation::entails) link.attribution = chain.attribution;
    input.links.push_back(std::move(link));
  }
  if (exam) input.exam = agents::cram::CramExamLine{exam->name, exam->date};
  return input;
}

std::string cram_sheet_title(const review::ExamGoal* exam, std::int64_t now_ms, const review::ZoneSource& zone) {
  return "Cram sheet — " + (exam ? exam->name : review::format_short_date(now_ms, zone));
}

Json cram_usage_json(const CramUsageTally& tally) {
  Json usage = Json::object();
  usage["inputTokens"] = tally.input_tokens;
  usage["outputTokens"] = tally.output_tokens;
  usage["costUsd"] = tally.cost_usd && std::isfinite(*tally.cost_usd) ? Json(*tally.cost_usd) : Json(nullptr);
  return usage;
}

}  // namespace corvanel::app
