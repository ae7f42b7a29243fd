#pragma once
// The merge of an audited extraction batch: the one operation through which the map grows.
//
// Propositions become node lines, under a new "prop_" id or under the id of the known node the
// audit linked them to; chains become chain lines between the resolved ids, unless they do not
// resolve, loop onto themselves, or are entailments implied by a stored or accepted entailment
// with fewer premises; the batch's coverage rows are appended last. Stored lines are never
// changed: the folded readers merge repeated node ids and chain signatures.
//
// A batch may be merged again after an earlier merge of the same stretch stopped half way
// (node lines written, coverage rows not): a proposition whose chat, source message and
// statement a stored node already holds is linked to that node, and no line is appended for a
// proposition whose line would add nothing to the node it goes to.
#include "store/graph/files.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace corvanel::store::graph {

// A proposition as the extractor submitted it, with its local id ("p1", "p2", ...).
struct ExtractedProposition {
  std::string id{};
  std::string name{};
  std::string statement{};
  std::vector<std::string> aliases{};
  std::optional<std::string> message_id{};
};

// Premises and conclusion are local proposition ids or stored node ids.
struct ExtractedChain {
  std::vector<std::string> premises{};
  std::string conclusion{};
  std::optional<std::string> message_id{};
  std::optional<std::string> topic{};
  std::optional<std::string> attribution{};
  ChainRelation relation = ChainRelation::entails;
};

struct AuditedBatch {
  std::string chat_id{};  // the source; the chat of every provenance point written
  std::vector<ExtractedProposition> propositions{};
  std::vector<ExtractedChain> chains{};
  std::vector<CoverageRow> coverage_rows{};  // appended unchanged
  std::string created_at{};                  // of every line written
  std::optional<std::string> discipline{};   // of every node line written
  std::map<std::string, std::string> links{};  // local id -> stored node id: the audit's verdicts
  std::set<std::string> cross_discipline{};    // local ids whose link may cross disciplines
  bool chat_alive = true;                    // false: the source is gone, nothing is merged
};

struct Merged {
  std::uint64_t new_propositions = 0;
  std::uint64_t linked_propositions = 0;  // also those recognised as already held
  std::uint64_t chains_appended = 0;
  std::uint64_t chains_dropped = 0;
  std::uint64_t links_revoked = 0;
};

struct ChatVanished {};

using MergeOutcome = std::variant<Merged, ChatVanished>;

// Whether one of `chains` makes an entailment of `conclusion` from `premises` redundant: the
// first entailment, in list order, with the same conclusion (byte for byte) whose distinct
// premises are fewer than `premises` and all among them. A chain of another relation never
// does, nor one with the same premise set; one with no premises does for any non-empty set.
bool stored_chain_subsumes(std::span<const ChainLine> chains, std::string_view conclusion,
                           const std::unordered_set<std::string>& premises);

// Stored node ids, each with its place in the stored list.
using StoredNodeIndex = std::unordered_map<std::string, std::size_t>;

// The graph ids of a chain's premise ids, in order: the batch's id for one of its own
// propositions (`batch_ids`, which wins over a stored node of the same id), else the id itself
// when a stored node has it; none as soon as an id is neither. Duplicates are kept.
std::optional<std::vector<std::string>> resolve_premise_ids(std::span<const std::string> premise_ids,
                                                            const std::unordered_map<std::string, std::string>& batch_ids,
                                                            const StoredNodeIndex& stored);

// Reads the stored nodes and chains, decides, then appends node lines, chain lines and the
// coverage rows, in that order, each flushed to the disk before the next (so the merge is on
// the disk when it returns), all under the graph-write lock. A failed append ends the merge
// with its error; what earlier appends wrote stays.
[[nodiscard]] std::expected<MergeOutcome, StoreError> merge_extraction_into_graph(const GraphStore& store,
                                                                                  AuditedBatch batch);

}  // namespace corvanel::store::graph
