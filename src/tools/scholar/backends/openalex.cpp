/*
 * Turns OpenAlex JSON answers into papers and builds the request addresses that ask for them. A
 * search body is parsed once, and the elements of its result list pass through the same
 * single-work reader that serves a lookup by DOI. That reader collects optional fields, so a
 * missing one leaves a gap in the paper, while a missing title drops the work. The functions share
 * no state and may be called in any order.
 */
#include "tools/scholar/backends/openalex.h"

#include "tools/scholar/endpoint.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/ids.h"

#include <algorithm>

namespace corvanel::tools::scholar {
namespace {

using base::JsonNode;

// One occurrence of a word in an abstract. The word is a view of the index's key, so the list
// built from these must not outlive the index; the rebuilt text copies the words.
struct OpenAlexWordAt {
  std::uint64_t position;
  std::string_view word;
};

// For a book chapter the raw source name is tried first, and the source's display name is the
// fallback. Other types go straight to the display name.
std::optional<std::string> openalex_venue(const JsonNode& work, const std::optional<std::string>& type) {
  const auto location = json_member(work, "primary_location");
  if (type && *type == "book-chapter") {
    if (auto raw = text_field(json_member(location, "raw_source_name"))) return raw;
  }
  return text_field(json_member(json_member(location, "source"), "display_name"));
}

// First page 12 and last page 19 give "12-19"; a last page that is missing or the same as the
// first gives "12". A last page without a first one gives none.
std::optional<std::string> openalex_pages(const JsonNode& work) {
  const auto biblio = json_member(work, "biblio");
  auto first = text_field(json_member(biblio, "first_page"));
  if (!first) return std::nullopt;
  const auto last = text_field(json_member(biblio, "last_page"));
  if (!last || *last == *first) return first;
  return *first + "-" + *last;
}

}  // namespace

std::optional<std::string> rebuild_inverted_abstract(const JsonNode& index) {
  if (index.kind() != JsonNode::Kind::object) return std::nullopt;
  std::vector<OpenAlexWordAt> words;
  for (const JsonNode::Member& member : index.members()) {
    if (member.value.kind() != JsonNode::Kind::array) continue;
    // A word that occurs several times lists several positions and gets one entry for each:
    // {"the": [0, 2], "cat": [1]} becomes "the cat the".
    for (const JsonNode position : member.value.elements()) {
      const auto at = count_field(position);
      if (at && *at <= kOpenAlexMaxAbstractPosition) words.push_back({*at, member.key});
    }
  }
  if (words.empty()) return std::nullopt;
  // The sort must be stable: entries that share a position stay in the order of the index's
  // members, which is what lets the loop below keep the first key.
  std::stable_sort(words.begin(), words.end(),
                   [](const OpenAlexWordAt& a, const OpenAlexWordAt& b) { return a.position < b.position; });
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Comparing with the direct neighbour is enough even if that one was skipped, because equal
    // positions lie side by side. Gaps leave no trace: words at 0 and 5 are joined by one space.
    if (i > 0 && words[i].position == words[i - 1].position) continue;
    if (i > 0) text += ' ';
    text += words[i].word;
  }
  return text;
}

std::optional<ScholarPaper> read_openalex_work(const JsonNode& work) {
  auto title = text_field(json_member(work, "title"));
  if (!title) title = text_field(json_member(work, "display_name"));
  if (!title) return std::nullopt;
  ScholarPaper paper;
  paper.title = std::move(*title);
  paper.publication_type = text_field(json_member(work, "type"));
  // Needs publication_type, so it must come after the line that sets it.
  paper.venue = openalex_venue(work, paper.publication_type);
  paper.publisher = text_field(json_path(work, {"primary_location", "source", "host_organization_name"}));
  if (auto authorships = json_member(work, "authorships"); is_json_array(authorships)) {
    for (const JsonNode authorship : authorships->elements()) {
      if (auto name = text_field(json_path(authorship, {"author", "display_name"}))) {
        paper.authors.push_back(std::move(*name));
      }
    }
  }
  paper.year = year_field(json_member(work, "publication_year"));
  if (auto doi = text_field(json_member(work, "doi"))) paper.doi = normalize_doi(*doi);
  paper.oa_pdf_url = text_field(json_path(work, {"best_oa_location", "pdf_url"}));
  paper.oa_url = text_field(json_path(work, {"open_access", "oa_url"}));
  // An absent flag leaves the field as it was, so a missing answer is not recorded as a "no".
  if (auto is_oa = flag_field(json_path(work, {"open_access", "is_oa"}))) {
    paper.is_open_access = *is_oa ? OpenAccess::yes : OpenAccess::no;
  }
  paper.volume = text_field(json_path(work, {"biblio", "volume"}));
  paper.issue = text_field(json_path(work, {"biblio", "issue"}));
  paper.pages = openalex_pages(work);
  if (auto index = json_member(work, "abstract_inverted_index")) paper.abstract_text = rebuild_inverted_abstract(*index);
  paper.citations = count_field(json_member(work, "cited_by_count"));
  paper.references = count_field(json_member(work, "referenced_works_count"));
  paper.sources = {ScholarBackend::openalex};
  return paper;
}

std::expected<std::vector<ScholarPaper>, std::string> read_openalex_results(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto results = json_member(document->root(), "results");
  if (!is_json_array(results)) return std::unexpected(std::string("response had no results list"));
  std::vector<ScholarPaper> papers;
  for (const JsonNode element : results->elements()) {
    // An element without a title is skipped and the rest are kept, so the result can be shorter
    // than the list, or empty without being an error.
    if (auto paper = read_openalex_work(element)) papers.push_back(std::move(*paper));
  }
  return papers;
}

std::expected<std::string, std::string> openalex_search_url(std::string_view base, const ScholarQuery& query) {
  // Years widen to whole calendar years: 2019 to 2021 gives from_publication_date:2019-01-01 and
  // to_publication_date:2021-12-31. Either bound may stand alone.
  std::vector<std::string> filters;
  if (query.year_from) filters.push_back("from_publication_date:" + std::to_string(*query.year_from) + "-01-01");
  if (query.year_to) filters.push_back("to_publication_date:" + std::to_string(*query.year_to) + "-12-31");
  if (query.open_access_only) filters.emplace_back("is_oa:true");
  QueryPairs pairs = {{"search", query.query}, {"per-page", std::to_string(query.limit)},
                      {"select", std::string(kOpenAlexSelect)}};
  if (!filters.empty()) pairs.emplace_back("filter", join_filter_parts(filters));
  return endpoint_with_query(base, "/works", pairs);
}

std::expected<std::string, std::string> openalex_doi_url(std::string_view base, std::string_view doi) {
  // The work's address is built first and the query is set on the URL object afterwards; a DOI
  // that gives no address returns its error before that.
  auto url = doi_work_url(base, "doi:", doi);
  if (!url) return std::unexpected(std::move(url.error()));
  const QueryPairs pairs = {{"select", std::string(kOpenAlexSelect)}};
  url->set_query_pairs(pairs);
  return url->href();
}

}  // namespace corvanel::tools::scholar
