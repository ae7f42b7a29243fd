#include "agents/cram/writer.h"

#include "agents/prompts/fill_template.h"
#include "agents/prompts/text_data.h"
#include "agents/text/record_helpers.h"
#include "base/json_read.h"
#include "base/unicode.h"

#include <algorithm>
#include <utility>

namespace corvanel::agents::cram {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.append(separator);
    joined.append(part);
  }
  return joined;
}

// The trimmed text of a string member; none when the member is missing or not a string.
std::optional<std::string> trimmed_string(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string(base::trim(found->get_ref<const std::string&>()));
}

// "P → C", "P supports C", ...: the premises joined with " + ", each end as "name [id]".
std::string link_line(const CramLink& link, const std::vector<CramFact>& facts) {
  const std::string premises = join(text::fact_references(link.premises, facts), " + ");
  const std::vector<std::string> conclusion_id{link.conclusion};
  const std::string conclusion = text::fact_references(conclusion_id, facts).front();
  std::string word;
  if (link.relation == "supports") {
    word = "supports";
  } else if (link.relation == "contradicts") {
    word = "contradicts";
  } else if (link.relation == "respondsTo") {
    word = "responds to";
  }
  std::string line = "- ";
  line += word.empty() ? premises + " → " + conclusion : premises + " " + word + " " + conclusion;
  if (link.attribution) line += " (attributed to " + *link.attribution + ")";
  line += "\n";
  return line;
}

}  // namespace

KnownIds known_fact_ids(const CramInput& input) {
  KnownIds known;
  for (const auto& fact : input.facts) known.insert(fact.id);
  return known;
}

std::size_t cram_word_cap(std::uint8_t minutes) { return minutes < 6 ? 300 : 550; }

std::string cram_system_prompt(std::uint8_t minutes, std::size_t word_cap) {
  const std::string minutes_text = std::to_string(minutes);
  const std::string cap_text = std::to_string(word_cap);
  return prompts::fill_template(prompts::text::cram_writer,
                                {{"minutes", minutes_text}, {"word_cap", cap_text}, {"watch_out", kCramWatchOut}});
}

std::string cram_user_message(const CramInput& input) {
  std::string message;
  if (input.exam) {
    message += "Exam: " + input.exam->name + " (on " + input.exam->date + ").\n";
  } else {
    message += "No particular exam: the student's weakest and flagged facts across their map.\n";
  }
  message += "Sheet length: " + std::to_string(input.minutes) + " minutes.\n\nFacts:\n";
  for (const auto& fact : input.facts) {
    std::vector<std::string> tags;
    if (fact.discipline) tags.push_back("discipline: " + *fact.discipline);
    if (!fact.reasons.empty()) tags.push_back("why: " + join(fact.reasons, ", "));
    message += "- [" + fact.id + "] " + fact.name;
    if (!tags.empty()) message += " (" + join(tags, "; ") + ")";
    message += "\n  ";
    message += base::trim(fact.statement);
    message += "\n";
  }
  if (!input.links.empty()) {
    message += "\nLinks:\n";
    for (const auto& link : input.links) message += link_line(link, input.facts);
  }
  return message;
}

const std::string_view kCramRetryUnusable =
    "That answer was not a JSON object in the required shape with at least one section. Answer again with ONLY the "
    "JSON object.";

std::string cram_retry_over_cap(std::size_t words, std::size_t word_cap) {
  return "That sheet is " + std::to_string(words) + " words; the limit is " + std::to_string(word_cap) +
         ". Shorten it to fit, keeping the most important facts, and answer again with ONLY the JSON object.";
}

std::optional<CramAnswerSection> read_cram_section(const Json& value, const KnownIds& known) {
  if (!value.is_object()) return std::nullopt;
  auto heading = trimmed_string(value, "heading");
  if (!heading || heading->empty()) return std::nullopt;
  const std::size_t hashes = heading->find_first_not_of('#');
  if (hashes == std::string::npos) return std::nullopt;
  std::string kept_heading(base::trim(std::string_view(*heading).substr(hashes)));
  if (kept_heading.empty()) return std::nullopt;
  auto markdown = trimmed_string(value, "markdown");
  if (!markdown || markdown->empty()) return std::nullopt;
  CramAnswerSection section{std::move(kept_heading), std::move(*markdown), {}};
  auto ids = value.find("nodeIds");
  if (ids != value.end() && ids->is_array()) {
    for (const auto& id : *ids) {
      if (!id.is_string()) continue;
      std::string trimmed(base::trim(id.get_ref<const std::string&>()));
      if (!known.contains(trimmed)) continue;
      if (std::find(section.node_ids.begin(), section.node_ids.end(), trimmed) != section.node_ids.end()) continue;
      section.node_ids.push_back(std::move(trimmed));
    }
  }
  return section;
}

std::optional<CramAnswerDrill> read_drill_item(const Json& value, const KnownIds& known) {
  if (!value.is_object()) return std::nullopt;
  auto node_id = trimmed_string(value, "nodeId");
  auto prompt = trimmed_string(value, "prompt");
  auto answer = trimmed_string(value, "answer");
  if (!node_id || node_id->empty() || !known.contains(*node_id)) return std::nullopt;
  if (!prompt || prompt->empty() || !answer || answer->empty()) return std::nullopt;
  return CramAnswerDrill{std::move(*node_id), std::move(*prompt), std::move(*answer)};
}

std::optional<CramAnswer> parse_cram_answer(std::string_view text, const KnownIds& known) {
  const std::size_t first = text.find('{');
  const std::size_t last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  auto value = base::parse_json(text.substr(first, last - first + 1));
  if (!value || !value->is_object()) return std::nullopt;
  auto sections = value->find("sections");
  if (sections == value->end() || !sections->is_array()) return std::nullopt;
  CramAnswer answer;
  for (const auto& element : *sections) {
    if (auto section = read_cram_section(element, known)) answer.sections.push_back(std::move(*section));
  }
  if (answer.sections.empty()) return std::nullopt;
  auto drill = value->find("drill");
  if (drill != value->end() && drill->is_array()) {
    for (const auto& element : *drill) {
      if (answer.drill.size() == kCramDrillMax) break;
      if (auto item = read_drill_item(element, known)) answer.drill.push_back(std::move(*item));
    }
  }
  return answer;
}

std::size_t sheet_word_total(const std::vector<CramAnswerSection>& sections) {
  std::size_t words = 0;
  for (const auto& section : sections) words += base::count_words(section.heading) + base::count_words(section.markdown);
  return words;
}

void drop_last_line(std::vector<CramAnswerSection>& sections, std::size_t index) {
  if (index >= sections.size()) return;
  std::vector<std::string_view> lines;
  const std::string_view markdown = sections[index].markdown;
  for (std::size_t at = 0;;) {
    const std::size_t end = markdown.find('\n', at);
    lines.push_back(markdown.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  while (!lines.empty() && base::trim(lines.back()).empty()) lines.pop_back();
  if (!lines.empty()) lines.pop_back();
  std::string kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) kept += '\n';
    kept += lines[i];
  }
  if (base::trim(kept).empty()) {
    sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    sections[index].markdown = std::move(kept);
  }
}

std::vector<CramAnswerSection> enforce_word_cap(std::vector<CramAnswerSection> sections, std::size_t word_cap) {
  static_assert(text::kWatchOutHeading == kCramWatchOut);
  while (!sections.empty() && sheet_word_total(sections) > word_cap) {
    // Every section is "Watch out" when nothing else is a candidate: the last one is shortened.
    const std::size_t index = text::section_to_drop(sections).value_or(sections.size() - 1);
    drop_last_line(sections, index);
  }
  return sections;
}

std::string render_sheet_markdown(std::string_view title, const std::vector<CramAnswerSection>& sections) {
  std::string page = "# ";
  page += title;
  page += "\n";
  for (const auto& section : sections) {
    page += "\n## " + section.heading + "\n\n";
    page += base::trim_end(section.markdown);
    page += "\n";
  }
  return page;
}

}  // namespace corvanel::agents::cram
