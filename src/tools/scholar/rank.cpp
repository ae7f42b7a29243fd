/*
 * Builds one list out of several indexes' answers. rank_papers walks the groups in index order and
 * compares each record with those already kept; a twin is folded into the kept record and its
 * score added, anything else is appended. Citation bonuses and the final sort come after all
 * merging, because both need the finished records. paper_passes_filters is separate, so callers
 * apply it to the ranked list themselves.
 */
#include "tools/scholar/rank.h"

#include "base/unicode.h"
#include "tools/scholar/ids.h"

#include <algorithm>
#include <cmath>

namespace corvanel::tools::scholar {
namespace {

// Only A to Z are folded; other bytes, such as those of accented letters, must match exactly.
bool rank_equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool rank_are_twins(const ScholarPaper& kept, const ScholarPaper& incoming, const std::string& incoming_key) {
  // Two DOIs settle the question alone: equal titles with different DOIs stay separate records.
  if (kept.doi && incoming.doi) return *kept.doi == *incoming.doi;
  // An empty key would make all titles without letters or digits match each other. Two missing
  // years count as equal.
  if (incoming_key.empty() || kept.year != incoming.year) return false;
  return title_match_key(kept.title) == incoming_key;
}

template <class T>
void rank_first_present(std::optional<T>& kept, std::optional<T>& incoming) {
  if (!kept && incoming) kept = std::move(incoming);
}

void rank_merge_into(ScholarPaper& k, ScholarPaper&& in) {
  const bool from_crossref = !in.sources.empty() && in.sources.front() == ScholarBackend::crossref;
  if (base::trim(k.title).empty()) k.title = std::move(in.title);
  if (k.authors.empty()) k.authors = std::move(in.authors);
  rank_first_present(k.year, in.year);
  // When the venues differ only in case, Crossref's spelling replaces the kept one.
  if (k.venue && in.venue && from_crossref && rank_equal_ignoring_ascii_case(*k.venue, *in.venue)) {
    k.venue = std::move(in.venue);
  }
  rank_first_present(k.venue, in.venue);
  rank_first_present(k.doi, in.doi);
  rank_first_present(k.oa_pdf_url, in.oa_pdf_url);
  rank_first_present(k.oa_url, in.oa_url);
  rank_first_present(k.abstract_text, in.abstract_text);
  rank_first_present(k.tldr, in.tldr);
  rank_first_present(k.pmid, in.pmid);
  rank_first_present(k.publication_type, in.publication_type);
  rank_first_present(k.publisher, in.publisher);
  rank_first_present(k.publisher_place, in.publisher_place);
  rank_first_present(k.isbn, in.isbn);
  rank_first_present(k.references, in.references);
  // Crossref's volume, issue and pages override the kept values; other indexes only fill gaps.
  for (auto field : {&ScholarPaper::volume, &ScholarPaper::issue, &ScholarPaper::pages}) {
    if (from_crossref && (in.*field)) {
      k.*field = std::move(in.*field);
    } else {
      rank_first_present(k.*field, in.*field);
    }
  }
  // A yes from either record wins, while a no replaces only not_stated.
  if (in.is_open_access == OpenAccess::yes) {
    k.is_open_access = OpenAccess::yes;
  } else if (k.is_open_access == OpenAccess::not_stated) {
    k.is_open_access = in.is_open_access;
  }
  if (k.citations && in.citations) {
    k.citations = std::max(*k.citations, *in.citations);
  } else {
    rank_first_present(k.citations, in.citations);
  }
  // k.authors is settled by now; requiring equal counts keeps the structured names in step with
  // the display names.
  if (k.author_names.empty() && k.authors.size() == in.author_names.size()) k.author_names = std::move(in.author_names);
  if (k.editors.empty()) k.editors = std::move(in.editors);
  for (ScholarBackend tag : in.sources) {
    if (std::find(k.sources.begin(), k.sources.end(), tag) == k.sources.end()) k.sources.push_back(tag);
  }
  // First place in both OpenAlex (0.1) and Semantic Scholar (0.08) gives 0.18, so agreement
  // between indexes lifts a paper.
  k.score += in.score;
}

}  // namespace

std::string title_match_key(std::string_view title) {
  std::string spaced;
  spaced.reserve(title.size());
  push_lowercase_alnum(title, spaced);
  return squash_whitespace(spaced);
}

std::vector<ScholarPaper> rank_papers(std::vector<ScholarGroup> groups) {
  // The earliest index's record becomes the base that later ones are merged into, so this order
  // decides whose values are kept.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ScholarGroup& a, const ScholarGroup& b) { return a.backend < b.backend; });
  std::vector<ScholarPaper> kept;
  for (ScholarGroup& group : groups) {
    const double weight = backend_rank_weight(group.backend);
    for (std::size_t i = 0; i < group.papers.size(); ++i) {
      ScholarPaper& paper = group.papers[i];
      paper.score = weight / (static_cast<double>(i) + 10.0);
      // This must precede the merge, which reads the first source to recognise a Crossref record.
      if (paper.sources.empty()) paper.sources.push_back(group.backend);
      const std::string key = title_match_key(paper.title);
      auto twin = std::find_if(kept.begin(), kept.end(),
                               [&](const ScholarPaper& k) { return rank_are_twins(k, paper, key); });
      if (twin == kept.end()) {
        kept.push_back(std::move(paper));
      } else {
        rank_merge_into(*twin, std::move(paper));
      }
    }
  }
  for (ScholarPaper& paper : kept) {
    if (paper.citations) {
      // Zero citations add nothing, 99 add 0.02, and the bonus stops at 0.05 from 99,999 on.
      // Adding it after merging counts it once per work.
      paper.score += std::min(0.01 * std::log10(static_cast<double>(*paper.citations) + 1.0), 0.05);
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ScholarPaper& a, const ScholarPaper& b) { return a.score > b.score; });
  return kept;
}

bool paper_passes_filters(const ScholarPaper& paper, const ScholarQuery& query) {
  if (paper.year) {
    if (query.year_from && *paper.year < *query.year_from) return false;
    if (query.year_to && *paper.year > *query.year_to) return false;
  } else if (query.year_from || query.year_to) {
    return false;
  }
  if (query.open_access_only) {
    // Any one sign of a free copy is enough, so a link counts even when the index did not state
    // open access.
    return paper.is_open_access == OpenAccess::yes || paper.oa_pdf_url.has_value() || paper.oa_url.has_value();
  }
  return true;
}

}  // namespace corvanel::tools::scholar
