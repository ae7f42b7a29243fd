#pragma once
// Which propositions a cram sheet covers: the urgent ones first, then the premises of the
// conclusions taken, then the rest as room allows. Pure: it reads only its arguments.
//
//   auto picks = select_cram_nodes(candidates, links, minutes < 6 ? 15 : 30);
//   // picks[i].id in the order chosen, picks[i].category why (1 to 5)
//
// Categories: 1 marked important for the exam; 2 confusing, shaky or weaker than strength 2;
// 5 linked by fewer than 2 chains, neither a key idea nor the conclusion of an entails chain;
// 3 the others; 4 a premise pulled in because its chain's conclusion was taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanel::store {

// One proposition the sheet may cover, with the signals of how urgent it is.
struct CramCandidate {
  std::string id;
  std::string name;  // orders candidates, nothing else
  std::uint64_t link_count = 0;  // chains naming it as a premise or conclusion, each once
  bool exam_important = false;
  bool confusing = false;
  bool shaky = false;
  bool key_idea = false;
  bool chain_conclusion = false;  // the conclusion of at least one entails chain
  std::uint8_t strength = 2;      // 0 to 5; 2 when it has no review item
};

// One chain, as premises leading to a conclusion. Their order matters: the premise pass walks
// them as given.
struct CramLink {
  std::vector<std::string> premises;
  std::string conclusion;
};

struct CramPick {
  std::string id;
  std::uint8_t category = 0;  // 1 to 5

  bool operator==(const CramPick&) const = default;
};

// A candidate's own category: 1, 2, 3 or 5 (never 4).
std::uint8_t cram_category(const CramCandidate& candidate);

// A candidate as ranked: with its category and its name lower-cased once.
struct RankedCramCandidate {
  const CramCandidate* candidate = nullptr;
  std::uint8_t category = 0;
  std::string folded_name;  // Unicode lower-case mapping
};

// Whether `a` ranks before `b`: category ascending, strength ascending, link count descending,
// lower-cased name, then id, both in byte order with a prefix first.
bool compare_ranked_entries(const RankedCramCandidate& a, const RankedCramCandidate& b);

// At most `cap` picks, each id once, in the order chosen: the candidates of categories 1 to 3
// in rank order; then, for each of those in pick order, the premises of every link that
// concludes in it (candidates only, category 4, not followed further); then the remaining
// candidates in rank order with their own category.
std::vector<CramPick> select_cram_nodes(const std::vector<CramCandidate>& candidates, const std::vector<CramLink>& links,
                                        std::size_t cap);

}  // namespace corvanel::store
