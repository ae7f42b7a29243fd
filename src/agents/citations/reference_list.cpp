/*
 * Replaces the items of a text's references list with citations formatted from the sources a
 * session recorded. collect_cited_sources walks the messages and gathers distinct sources from
 * tool results and research markers; build_citation_entries turns them into formatted citations
 * with matching keys; rewrite_reference_list then looks for those keys in the list items. Title
 * keys and item text both go through normalize_reference_text, so a change to that function
 * affects both sides of the match.
 */
#include "agents/citations/reference_list.h"

#include "base/unicode.h"

#include <variant>

namespace corvanel::agents::citations {
namespace {

namespace citation = corvanel::tools::citation;
namespace session = store::session;

// Shorter title keys are not searched for, as they could turn up inside unrelated items: "biology"
// (7) is skipped, "cell biology" (12) is used.
constexpr std::size_t kMinTitleKeyChars = 12;

void add_openstax_source(std::vector<citation::Source>& sources, const session::ToolResultMessage& result) {
  if (result.tool_name != "openstax_read" || result.is_error || !result.details || !result.details->is_object()) return;
  const auto source = result.details->find("source");
  if (source != result.details->end()) add_cited_source(sources, *source);
}

// Reads details.result.citedSources from a marker whose kind is "research". The shape is checked
// at each level, so a marker that lacks a part adds nothing.
void add_research_sources(std::vector<citation::Source>& sources, const session::MarkerMessage& marker) {
  if (marker.custom_type != "subagent-steer" || !marker.details || !marker.details->is_object()) return;
  const Json& details = *marker.details;
  const auto kind = details.find("kind");
  if (kind == details.end() || *kind != "research") return;
  const auto result = details.find("result");
  if (result == details.end() || !result->is_object()) return;
  const auto cited = result->find("citedSources");
  if (cited == result->end() || !cited->is_array()) return;
  for (const Json& value : *cited) add_cited_source(sources, value);
}

// Length of the list marker at the start of `line` after its indentation: "- ", "* ", "+ " or
// digits, "." and a blank; zero when there is none.
std::size_t list_marker_size(std::string_view line) {
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') return 2;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // "12. Smith" has two digits and gives 4, the size of "12. ". A line opening with a year, such
  // as "2020 Smith", gives 0 because no full stop and blank follow.
  if (digits > 0 && line.substr(digits).starts_with(". ")) return digits + 2;
  return 0;
}

// Tries the DOIs of all entries before the first title, so an item that holds one entry's DOI and
// another's title goes to the DOI's entry. Within a pass the earlier entry wins. The result points
// into `entries` and lasts only as long as that vector is unchanged.
const CitationEntry* entry_named_in(std::string_view normalized, const std::vector<CitationEntry>& entries) {
  for (const CitationEntry& entry : entries) {
    if (entry.doi_key && normalized.find(*entry.doi_key) != std::string_view::npos) return &entry;
  }
  for (const CitationEntry& entry : entries) {
    if (base::count_scalars(entry.title_key) >= kMinTitleKeyChars &&
        normalized.find(entry.title_key) != std::string_view::npos) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

void add_cited_source(std::vector<citation::Source>& sources, const Json& value) {
  auto source = citation::read_source(value);
  // A value that does not read as a source, or has a blank title, is dropped without an error.
  if (!source || base::trim(source->title).empty()) return;
  const std::string key = citation::source_key(*source);
  for (const citation::Source& listed : sources) {
    // The first source with a given key stays; later ones are ignored, even if they carry more
    // fields.
    if (citation::source_key(listed) == key) return;
  }
  sources.push_back(std::move(*source));
}

// Sources come out in message order, which also sets which entry wins when several match one item.
std::vector<citation::Source> collect_cited_sources(const session::SessionRecord& record) {
  std::vector<citation::Source> sources;
  for (const session::StoredMessage& message : record.messages) {
    if (const auto* result = std::get_if<session::ToolResultMessage>(&message)) {
      add_openstax_source(sources, *result);
    } else if (const auto* marker = std::get_if<session::MarkerMessage>(&message)) {
      add_research_sources(sources, *marker);
    }
  }
  return sources;
}

std::vector<CitationEntry> build_citation_entries(const session::SessionRecord& record, citation::CitationStyle style) {
  std::vector<CitationEntry> entries;
  for (const citation::Source& source : collect_cited_sources(record)) {
    CitationEntry entry;
    entry.title_key = normalize_reference_text(source.title);
    while (entry.title_key.ends_with('.')) entry.title_key.pop_back();
    entry.citation = citation::format_citation_with_license(source, style);
    // A blank DOI leaves doi_key unset; an empty key would be found in every item.
    if (source.doi && !base::trim(*source.doi).empty()) {
      entry.doi_key = base::to_lower(base::trim(*source.doi));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Brings typographic variants to one form: dashes become "-", curly quotes and primes become
// straight ones, "*" and "_" go, runs of white space become one blank, and letters turn lower
// case. "*Cell  Biology*" gives "cell biology".
std::string normalize_reference_text(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (char32_t c : base::decode_utf8(text)) {
    switch (c) {
      case U'\u2010': case U'\u2011': case U'\u2013': case U'\u2014': mapped += '-'; break;
      case U'\u2018': case U'\u2019': case U'\u2032': mapped += '\''; break;
      case U'\u201C': case U'\u201D': case U'\u201E': case U'\u2033': mapped += '"'; break;
      case U'*': case U'_': break;
      default: base::append_utf8(mapped, c);
    }
  }
  std::string joined;
  for (std::string_view word : base::split_white_space(mapped)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return base::to_lower(joined);
}

// The whole line has to be the word once its decoration is off, so "References: see below" is no
// heading. "## **References:**" loses "##", then the asterisks, then the colon; the colon can only
// be reached after the closing asterisks are gone.
bool is_references_heading(std::string_view line) {
  std::string_view rest = base::trim(line);
  while (rest.starts_with('#')) rest.remove_prefix(1);
  rest = base::trim(rest);
  while (rest.starts_with('*')) rest.remove_prefix(1);
  while (rest.ends_with('*')) rest.remove_suffix(1);
  rest = base::trim(rest);
  while (rest.ends_with(':')) rest.remove_suffix(1);
  constexpr std::string_view kWord = "references";
  if (rest.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

// Gives nothing when there are no entries, no references heading or no item that changes, so a
// returned text always differs from the input in at least one item.
std::optional<std::string> rewrite_reference_list(std::string_view text, const std::vector<CitationEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    // Text after the last newline is kept as a line even when empty, so joining with "\n" below
    // restores a final newline.
    lines.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  bool any_heading = false;
  for (std::string_view line : lines) any_heading = any_heading || is_references_heading(line);
  if (!any_heading) return std::nullopt;

  bool in_list = false;
  bool changed = false;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::string rewritten;
    bool replaced = false;
    if (is_references_heading(line)) {
      in_list = true;
    } else if (in_list) {
      const std::size_t indent = line.size() - base::trim_start(line).size();
      const std::size_t marker = list_marker_size(line.substr(indent));
      if (marker == 0) {
        // A blank line keeps the list open. Other lines without a marker close it, and lists
        // further down stay as written until another references heading.
        in_list = base::trim(line).empty();
      } else {
        const std::string_view rest = line.substr(indent + marker);
        // An item that already equals its citation, outer blanks aside, does not count as a
        // change.
        if (const CitationEntry* entry = entry_named_in(normalize_reference_text(rest), entries);
            entry != nullptr && entry->citation != base::trim(rest)) {
          // Indentation and marker are kept: in "  2. Smith" indent is 2 and marker 3, so the
          // first five characters stay and the list keeps its numbering.
          rewritten = std::string(line.substr(0, indent + marker)) + entry->citation;
          replaced = true;
          changed = true;
        }
      }
    }
    if (i > 0) out += '\n';
    out += replaced ? std::string_view(rewritten) : line;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace corvanel::agents::citations
