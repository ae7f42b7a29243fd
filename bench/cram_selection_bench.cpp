// The cram build's selection of the propositions a sheet covers, over a knowledge map of 20,000
// candidates and 20,000 chains: ranking with the names lower-cased, the urgent first pass, the
// premise pass and the fill. Prints the time per selection against its goal (under 20 ms) for
// the 10-minute sheet's cap of 30 and the 5-minute sheet's 15.
#include "store/cram/selection.h"

#include "timing.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using corvanel::store::CramCandidate;
using corvanel::store::CramLink;

constexpr std::size_t kCandidates = 20'000;
constexpr std::size_t kLinks = 20'000;

std::vector<CramCandidate> sample_candidates(std::mt19937& random) {
  const char* stems[] = {"Entropy", "entropy of mixing", "\xC3\x84quivalenz", "Gibbs free energy", "Le Chatelier",
                         "OSMOTIC PRESSURE", "\xCE\x94G of reaction", "Heat capacity"};
  std::vector<CramCandidate> candidates(kCandidates);
  for (std::size_t i = 0; i < kCandidates; ++i) {
    CramCandidate& c = candidates[i];
    c.id = "prop_" + std::to_string(1'700'000'000'000 + i * 7919) + "_" + std::to_string(i % 97);
    c.name = std::string(stems[i % std::size(stems)]) + " " + std::to_string(random() % 1000);
    c.link_count = random() % 5;
    c.exam_important = random() % 50 == 0;
    c.confusing = random() % 40 == 0;
    c.shaky = random() % 40 == 0;
    c.key_idea = random() % 10 == 0;
    c.chain_conclusion = random() % 4 == 0;
    c.strength = static_cast<std::uint8_t>(random() % 6);
  }
  return candidates;
}

std::vector<CramLink> sample_links(std::mt19937& random, const std::vector<CramCandidate>& candidates) {
  std::vector<CramLink> links(kLinks);
  for (CramLink& link : links) {
    for (std::size_t p = 0, n = 1 + random() % 3; p < n; ++p) link.premises.push_back(candidates[random() % kCandidates].id);
    link.conclusion = candidates[random() % kCandidates].id;
  }
  return links;
}

}  // namespace

int main() {
  std::mt19937 random(17);
  const std::vector<CramCandidate> candidates = sample_candidates(random);
  const std::vector<CramLink> links = sample_links(random, candidates);
  for (std::size_t cap : {30, 15}) {
    std::size_t picked = 0;
    const double seconds = corvanel::bench::seconds_per_call(
        [&] { picked = corvanel::store::select_cram_nodes(candidates, links, cap).size(); });
    std::printf("cram selection over %zu candidates and %zu chains, cap %zu: %.2f ms, %zu picked (goal under 20 ms)\n",
                kCandidates, kLinks, cap, seconds * 1e3, picked);
  }
  return 0;
}
