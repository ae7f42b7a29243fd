// A model's cram-sheet answers, well-formed or not: reading never fails hard, and what it
// accepts keeps its promises (sections with a heading and text, only the offered node ids, each
// once, at most ten drill items); the word cap then always brings the sheet under the cap or
// empties it, and the page renders.
#include "agents/cram/writer.h"
#include "fuzz/fuzz_check.h"

#include <unordered_set>

using namespace corvanel;
namespace cram = corvanel::agents::cram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const cram::KnownIds known = {"prop_a", "prop_b", "prop_c"};
  auto answer = cram::parse_cram_answer(text, known);
  if (!answer) return 0;
  FUZZ_REQUIRE(!answer->sections.empty());
  FUZZ_REQUIRE(answer->drill.size() <= cram::kCramDrillMax);
  for (const auto& section : answer->sections) {
    FUZZ_REQUIRE(!section.heading.empty() && !section.markdown.empty());
    std::unordered_set<std::string> seen;
    for (const auto& id : section.node_ids) FUZZ_REQUIRE(known.contains(id) && seen.insert(id).second);
  }
  for (const auto& item : answer->drill) FUZZ_REQUIRE(known.contains(item.node_id));
  const std::size_t cap = cram::cram_word_cap(5);
  const auto kept = cram::enforce_word_cap(std::move(answer->sections), cap);
  FUZZ_REQUIRE(kept.empty() || cram::sheet_word_total(kept) <= cap);
  const auto page = cram::render_sheet_markdown("Cram sheet", kept);
  FUZZ_REQUIRE(!page.empty());
  return 0;
}
