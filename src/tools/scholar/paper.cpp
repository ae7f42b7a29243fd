/*
 * Turns a ScholarPaper into the two forms the tools need: a JSON object for the agent and a
 * citation::Source for the citation code. paper_result_json starts from paper_summary_json and
 * adds a citation line formatted from paper_to_source, so both views come from the same record. No
 * function here keeps state between calls or changes the paper it is given.
 */
#include "tools/scholar/paper.h"

#include "base/unicode.h"
#include "tools/citation/names.h"
#include "tools/scholar/ids.h"

namespace corvanel::tools::scholar {
namespace {

bool scholar_blank(const std::optional<std::string>& text) { return !text || base::trim(*text).empty(); }

bool scholar_is_trailing_cut_char(char c) { return c == ' ' || c == ',' || c == '.' || c == ';' || c == ':'; }

}  // namespace

// With no default case a compiler can warn when a new index lacks a name; the last return only
// serves values outside the enum.
std::string_view backend_display_name(ScholarBackend backend) {
  switch (backend) {
    case ScholarBackend::openalex: return "OpenAlex";
    case ScholarBackend::semantic_scholar: return "Semantic Scholar";
    case ScholarBackend::pubmed: return "PubMed";
    case ScholarBackend::crossref: return "Crossref";
  }
  return "OpenAlex";
}

// rank_papers divides this by the place plus ten, so OpenAlex's eleventh paper (1.0 / 20) scores
// the same as Crossref's first (0.5 / 10), before merging and the citation bonus.
double backend_rank_weight(ScholarBackend backend) {
  switch (backend) {
    case ScholarBackend::openalex: return 1.0;
    case ScholarBackend::semantic_scholar: return 0.8;
    case ScholarBackend::pubmed: return 0.8;
    case ScholarBackend::crossref: return 0.5;
  }
  return 0.5;
}

std::string author_line(const std::vector<std::string>& authors) {
  std::string line;
  for (std::size_t i = 0; i < authors.size() && i < 3; ++i) {
    if (i > 0) line += ", ";
    line += authors[i];
  }
  if (authors.size() > 3) line += " et al.";
  return line;
}

std::string shorten_abstract(std::string_view text, std::size_t limit) {
  std::string collapsed = squash_whitespace(text);
  if (base::count_scalars(collapsed) <= limit) return collapsed;
  // kept is a view into collapsed, so collapsed must stay unchanged until the return copies the
  // text.
  std::string_view kept = base::truncate_scalars(collapsed, limit);
  // The cut falls back to a word end only when that keeps more than half the limit; both sides
  // count characters, so texts in Greek or Chinese are cut as late as English ones.
  const std::size_t last_space = kept.rfind(' ');
  // With limit 10, "ab cdefghijkl" is first cut to "ab cdefghi"; its last space follows only 2
  // characters, not more than 5, so the word is split rather than most of the text lost.
  if (last_space != std::string_view::npos && base::count_scalars(kept.substr(0, last_space)) > limit / 2) {
    kept = kept.substr(0, last_space);
  }
  while (!kept.empty() && scholar_is_trailing_cut_char(kept.back())) kept.remove_suffix(1);
  // The ellipsis comes on top of the limit, so a cut text can be limit + 1 characters long.
  return std::string(kept) + "\u2026";
}

Json paper_summary_json(const ScholarPaper& paper, std::size_t abstract_limit) {
  Json out = Json::object();
  out["title"] = squash_whitespace(paper.title);
  if (!paper.authors.empty()) out["authors"] = author_line(paper.authors);
  if (paper.year) out["year"] = *paper.year;
  if (!scholar_blank(paper.venue)) out["venue"] = *paper.venue;
  if (paper.doi) out["doi"] = doi_link(*paper.doi);
  if (paper.oa_pdf_url) {
    out["oaPdf"] = *paper.oa_pdf_url;
  } else if (paper.oa_url) {
    out["oaUrl"] = *paper.oa_url;
  }
  if (paper.citations) out["citations"] = *paper.citations;
  if (!scholar_blank(paper.tldr)) out["tldr"] = std::string(base::trim(*paper.tldr));
  if (!scholar_blank(paper.abstract_text)) out["abstract"] = shorten_abstract(*paper.abstract_text, abstract_limit);
  if (paper.pmid) out["pmid"] = *paper.pmid;
  // Unlike the optional keys, title and sources are written even when empty.
  Json sources = Json::array();
  for (ScholarBackend backend : paper.sources) sources.push_back(std::string(backend_display_name(backend)));
  out["sources"] = std::move(sources);
  return out;
}

Json paper_result_json(const ScholarPaper& paper, std::size_t abstract_limit, citation::CitationStyle style) {
  Json out = paper_summary_json(paper, abstract_limit);
  if (paper.publication_type) out["type"] = *paper.publication_type;
  out["citation"] = citation::format_citation_with_license(paper_to_source(paper), style);
  return out;
}

std::optional<std::string> clean_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string cleaned = squash_whitespace(*text);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

citation::Source paper_to_source(const ScholarPaper& paper) {
  using citation::SourceKind;
  citation::Source source;
  source.kind = paper.publication_type ? source_kind_for_type(*paper.publication_type) : SourceKind::article;
  source.title = squash_whitespace(paper.title);
  // Structured names win because splitting a display name is guesswork; a display name that cannot
  // be parsed is dropped from the citation.
  if (!paper.author_names.empty()) {
    source.authors = paper.author_names;
  } else {
    for (const std::string& author : paper.authors) {
      if (auto name = citation::parse_person_names(author)) source.authors.push_back(std::move(*name));
    }
  }
  source.editors = paper.editors;
  if (paper.year) source.date = citation::Date{*paper.year, std::nullopt, std::nullopt};
  // A whole book is not part of a larger work, so its venue is not passed on as a container.
  if (source.kind != SourceKind::book && source.kind != SourceKind::edited_book) {
    source.container = clean_optional_text(paper.venue);
  }
  source.publisher = clean_optional_text(paper.publisher);
  source.place = clean_optional_text(paper.publisher_place);
  source.volume = clean_optional_text(paper.volume);
  source.issue = clean_optional_text(paper.issue);
  source.pages = clean_optional_text(paper.pages);
  if (source.pages) source.pages = citation::normalize_page_range(*source.pages);
  source.doi = paper.doi;
  if (!paper.doi && paper.pmid) source.url = pubmed_page_link(*paper.pmid);
  source.isbn = clean_optional_text(paper.isbn);
  return source;
}

}  // namespace corvanel::tools::scholar
