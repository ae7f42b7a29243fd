#pragma once
// The cram-sheet writer's text side: the system prompt and user message of the one model call
// that writes a sheet from chosen facts, the reading of its answer (every node id checked
// against the facts offered), the word count and the cap that shortens an over-long answer,
// and the Markdown page. Pure text work: no file, lock or network.
//
//   auto system = cram_system_prompt(input.minutes, cap);
//   auto user = cram_user_message(input);
//   auto answer = parse_cram_answer(reply, known_fact_ids(input));      // none: unusable
//   if (answer && sheet_word_total(answer->sections) > cap) ... ask again, or:
//   auto kept = enforce_word_cap(std::move(answer->sections), cap);      // may be empty
//   auto page = render_sheet_markdown(title, kept);
//
// Words are maximal runs of characters outside Unicode White_Space; trimming removes that set.
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvanel::agents::cram {

// One fact offered to the model.
struct CramFact {
  std::string id;  // a proposition of the map
  std::string name;
  std::string statement;
  std::vector<std::string> reasons;  // why it was chosen, in the fixed order of the labels
  std::optional<std::string> discipline;  // the discipline's display label

  bool operator==(const CramFact&) const = default;
};

// A chain between offered facts.
struct CramLink {
  std::vector<std::string> premises;  // in the chain's order
  std::string conclusion;
  std::string relation;  // "entails", "supports", "contradicts" or "respondsTo"
  std::optional<std::string> attribution;  // only on links that are not entailments

  bool operator==(const CramLink&) const = default;
};

struct CramExamLine {
  std::string name;
  std::string date;  // YYYY-MM-DD

  bool operator==(const CramExamLine&) const = default;
};

struct CramInput {
  std::vector<CramFact> facts;  // in priority order
  std::vector<CramLink> links;
  std::optional<CramExamLine> exam;
  std::uint8_t minutes = 10;  // 5 or 10
};

using KnownIds = std::unordered_set<std::string>;

// The ids of the input's facts: the only node ids an answer may cite.
KnownIds known_fact_ids(const CramInput& input);

struct CramAnswerSection {
  std::string heading;  // trimmed, leading '#' removed, not empty
  std::string markdown;  // trimmed when read, not empty
  std::vector<std::string> node_ids;  // known ids, each once, first-seen order

  bool operator==(const CramAnswerSection&) const = default;
};

struct CramAnswerDrill {
  std::string node_id;  // a known id
  std::string prompt;
  std::string answer;

  bool operator==(const CramAnswerDrill&) const = default;
};

struct CramAnswer {
  std::vector<CramAnswerSection> sections;  // never empty
  std::vector<CramAnswerDrill> drill;       // at most kCramDrillMax
};

inline constexpr std::size_t kCramDrillMax = 10;
// The section the prompt asks for by this name, and that the cap spares.
inline constexpr std::string_view kCramWatchOut = "Watch out";

// The reading length a sheet is written for, and its word cap: 300 words below 6 minutes, else 550.
std::size_t cram_word_cap(std::uint8_t minutes);

std::string cram_system_prompt(std::uint8_t minutes, std::size_t word_cap);
// The exam line (or the whole-map line), the length, the facts with their tags and, when there
// are any, the links.
std::string cram_user_message(const CramInput& input);

// The second attempt's instruction after an answer that did not read.
extern const std::string_view kCramRetryUnusable;
// The second attempt's instruction after an answer over the cap.
std::string cram_retry_over_cap(std::size_t words, std::size_t word_cap);

// The JSON object from the first "{" to the last "}" of the text (anything around it is
// ignored), read into sections and drill items; none when it is not one JSON object, has no
// "sections" list or no section that reads.
std::optional<CramAnswer> parse_cram_answer(std::string_view text, const KnownIds& known);
std::optional<CramAnswerSection> read_cram_section(const Json& value, const KnownIds& known);
std::optional<CramAnswerDrill> read_drill_item(const Json& value, const KnownIds& known);

// Words of the headings and the markdown of every section; node ids do not count.
std::size_t sheet_word_total(const std::vector<CramAnswerSection>& sections);

// While over the cap, drops the last non-blank line (and the blank lines after it) of the
// section with the most markdown words that is not headed "Watch out" (the later one on a tie;
// a lone section, or the last when all are "Watch out", otherwise); a section left blank goes.
// The result may be empty.
std::vector<CramAnswerSection> enforce_word_cap(std::vector<CramAnswerSection> sections, std::size_t word_cap);
void drop_last_line(std::vector<CramAnswerSection>& sections, std::size_t index);

// "# <title>\n", then per section "\n## <heading>\n\n<markdown, trailing space removed>\n".
std::string render_sheet_markdown(std::string_view title, const std::vector<CramAnswerSection>& sections);

}  // namespace corvanel::agents::cram
