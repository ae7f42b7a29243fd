#pragma once
// Record helpers of the agents: the usage of one model call as stored, and the two choices the
// cram sheets make of their sections and facts.
#include "base/unicode.h"
#include "engine/engine.h"
#include "store/session/usage.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::text {

// The four counters of the call, each present (0 included); no one-hour cache writes, no
// reasoning tokens, no other keys.
store::session::CallUsage call_usage_from_engine(const engine::EngineUsage& usage);

// `object[key]` when `object` is an object holding a string there; else the empty text. How the
// jobs read their dispatched input and the arguments of the tools they run themselves.
std::string string_member(const Json& object, std::string_view key);

// The heading a cram sheet keeps while its word cap trims other sections.
inline constexpr std::string_view kWatchOutHeading = "Watch out";

// Which section the word cap of a cram sheet shortens next: of the sections not headed exactly
// "Watch out" (all are candidates when the sheet has one section), the one whose markdown has
// the most words, the later one on a tie; nothing when there is no candidate.
// `Section` has `heading` and `markdown` texts.
template <class Sections>
std::optional<std::size_t> section_to_drop(const Sections& sections) {
  const bool single = std::size(sections) == 1;
  std::optional<std::size_t> pick;
  std::size_t most = 0;
  std::size_t at = 0;
  for (const auto& section : sections) {
    const std::size_t position = at++;
    if (!single && std::string_view(section.heading) == kWatchOutHeading) continue;
    const std::size_t words = base::count_words(section.markdown);
    if (!pick || words >= most) {
      pick = position;
      most = words;
    }
  }
  return pick;
}

// One "name [id]" per id, in the order of the ids: the name of the first fact with that id
// (byte for byte), or the id itself when no fact has it. `Fact` has `id` and `name` texts.
template <class Ids, class Facts>
std::vector<std::string> fact_references(const Ids& ids, const Facts& facts) {
  std::vector<std::string> references;
  references.reserve(std::size(ids));
  for (const auto& id_text : ids) {
    const std::string_view id(id_text);
    std::string_view name = id;
    for (const auto& fact : facts) {
      if (std::string_view(fact.id) == id) {
        name = fact.name;
        break;
      }
    }
    std::string reference;
    reference.reserve(name.size() + id.size() + 3);
    reference.append(name).append(" [").append(id).append("]");
    references.push_back(std::move(reference));
  }
  return references;
}

}  // namespace corvanel::agents::text
