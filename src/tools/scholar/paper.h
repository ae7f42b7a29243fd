#pragma once
// The one record every scholarly index's answer is read into, the search request the index
// builders receive, and the JSON objects the scholar tools hand to the agent. A record lives for
// one tool call; it is never stored.
//
//   ScholarPaper paper = ...;                        // from a reader in backends/
//   Json entry = paper_result_json(paper, 600, CitationStyle::apa);
//   citation::Source cited = paper_to_source(paper);
#include "base/json.h"
#include "tools/citation/format.h"
#include "tools/citation/source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::scholar {

// The index a record came from. The order is the order rank_papers visits the lists in.
enum class ScholarBackend : std::uint8_t { openalex = 0, semantic_scholar = 1, pubmed = 2, crossref = 3 };

// "OpenAlex", "Semantic Scholar", "PubMed", "Crossref": the name in answers and messages.
std::string_view backend_display_name(ScholarBackend backend);
// How much a first place in this index is worth when ranking (1.0, 0.8, 0.8, 0.5).
double backend_rank_weight(ScholarBackend backend);

enum class OpenAccess : std::uint8_t { no = 0, yes = 1, not_stated = 2 };

// Optional texts a reader fills are trimmed and not empty (PubMed's volume, issue and pmid may
// be empty: their element was there).
struct ScholarPaper {
  std::string title;
  std::vector<std::string> authors;             // display names, in the index's order
  std::vector<citation::Name> author_names;     // structured, same order, when the index has them
  std::vector<citation::Name> editors;
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> doi;               // as normalize_doi gives it
  std::optional<std::string> oa_pdf_url;
  std::optional<std::string> oa_url;
  OpenAccess is_open_access = OpenAccess::not_stated;
  std::optional<std::uint64_t> citations;
  std::optional<std::uint64_t> references;
  std::optional<std::string> tldr;
  std::optional<std::string> abstract_text;
  std::optional<std::string> pmid;
  std::optional<std::string> publication_type;  // Crossref's vocabulary, or the index's own
  std::optional<std::string> publisher;
  std::optional<std::string> publisher_place;
  std::optional<std::string> volume;
  std::optional<std::string> issue;
  std::optional<std::string> pages;
  std::optional<std::string> isbn;
  std::vector<ScholarBackend> sources;          // contributing indexes, no repeats
  double score = 0;

  bool operator==(const ScholarPaper&) const = default;
};

// A search as the index builders receive it; the tool has trimmed the query (never empty) and
// brought the limit into 1..20.
struct ScholarQuery {
  std::string query;
  std::uint32_t limit = 8;
  std::optional<std::int64_t> year_from;
  std::optional<std::int64_t> year_to;
  bool open_access_only = false;
};

// The first three names joined with ", ", then " et al." when there are more.
std::string author_line(const std::vector<std::string>& authors);

// The abstract with its white space collapsed and, when longer than `limit` characters, cut:
// at the last space of the first `limit` characters when that space stands beyond half the
// limit (counted in characters), trailing " ,.;:" removed and "…" appended.
std::string shorten_abstract(std::string_view text, std::size_t limit);

// The paper as the agent sees it: title, authors (author line), year, venue, doi (link), oaPdf
// or else oaUrl, citations, tldr, abstract (shortened), pmid, sources; keys left out when the
// paper lacks the value.
Json paper_summary_json(const ScholarPaper& paper, std::size_t abstract_limit);

// The summary, then "type" when known, then "citation": the paper's citation line in `style`.
Json paper_result_json(const ScholarPaper& paper, std::size_t abstract_limit, citation::CitationStyle style);

// The text with its white space collapsed; none when nothing is left.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text);

// The citation record of a paper: its kind from the publication type, year-only date, the DOI
// (or, without one, PubMed's page of its PMID) and cleaned texts. It never carries a licence.
citation::Source paper_to_source(const ScholarPaper& paper);

}  // namespace corvanel::tools::scholar
