/*
 * Reads Semantic Scholar's JSON into papers and builds the address of its paper search. Elements
 * of the answer's data list pass one by one through the paper reader, which skips those without a
 * title and leaves other missing fields empty. Small helpers tidy values that need more than
 * copying: publication types, a volume that also holds the issue, and page ranges. No state is
 * kept between calls.
 */
#include "tools/scholar/backends/semantic_scholar.h"

#include "base/unicode.h"
#include "tools/scholar/endpoint.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/ids.h"

#include <algorithm>

namespace corvanel::tools::scholar {
namespace {

using base::JsonNode;

// Reduces a list of types to one. ["JournalArticle", "Book"] gives "book", ["Review"] gives
// "article", and a list without strings gives none.
std::optional<std::string> semantic_scholar_type(const std::optional<JsonNode>& types) {
  if (!is_json_array(types)) return std::nullopt;
  bool any = false;
  bool book = false;
  for (const JsonNode element : types->elements()) {
    if (element.kind() != JsonNode::Kind::string) continue;
    any = true;
    if (element.get_string() == "BookSection") return "book-section";
    // Only noted, not returned, because a BookSection later in the list still wins: ["Book",
    // "BookSection"] gives "book-section".
    if (element.get_string() == "Book") book = true;
  }
  if (book) return "book";
  if (any) return "article";
  return std::nullopt;
}

// True for an empty text as well, since all_of holds on an empty range.
bool semantic_scholar_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The volume may carry the issue: "12 3" becomes volume 12 and issue 3, while "12 Suppl" stays
// whole as the volume. It takes the paper itself because it can set two fields.
void semantic_scholar_volume(const std::optional<JsonNode>& value, ScholarPaper& paper) {
  auto volume = text_field(value);
  if (!volume) return;
  const auto pieces = base::split_white_space(*volume);
  if (pieces.size() == 2 && semantic_scholar_all_digits(pieces[0]) && semantic_scholar_all_digits(pieces[1])) {
    // The pieces are views into the local volume text, so they are copied into the paper.
    paper.volume = std::string(pieces[0]);
    paper.issue = std::string(pieces[1]);
    return;
  }
  paper.volume = std::move(volume);
}

// A range written "12 - 19" becomes one word.
std::optional<std::string> semantic_scholar_pages(const std::optional<JsonNode>& value) {
  auto pages = text_field(value);
  if (!pages) return std::nullopt;
  std::string joined;
  // Drops white space wherever it stands, so "12 - 19" becomes "12-19" and "e12, e15" becomes
  // "e12,e15".
  for (std::string_view piece : base::split_white_space(*pages)) joined += piece;
  return joined;
}

}  // namespace

std::optional<ScholarPaper> read_semantic_scholar_paper(const JsonNode& value) {
  auto title = text_field(json_member(value, "title"));
  if (!title) return std::nullopt;
  ScholarPaper paper;
  paper.title = std::move(*title);
  if (auto authors = json_member(value, "authors"); is_json_array(authors)) {
    for (const JsonNode author : authors->elements()) {
      if (auto name = text_field(json_member(author, "name"))) paper.authors.push_back(std::move(*name));
    }
  }
  paper.year = year_field(json_member(value, "year"));
  paper.venue = text_field(json_member(value, "venue"));
  if (auto doi = text_field(json_path(value, {"externalIds", "DOI"}))) paper.doi = normalize_doi(*doi);
  paper.pmid = text_field(json_path(value, {"externalIds", "PubMed"}));
  paper.abstract_text = text_field(json_member(value, "abstract"));
  paper.tldr = text_field(json_path(value, {"tldr", "text"}));
  paper.citations = count_field(json_member(value, "citationCount"));
  paper.oa_pdf_url = text_field(json_path(value, {"openAccessPdf", "url"}));
  // Access is inferred from the PDF link alone. Without a link the field is left as it was, since
  // a missing link does not prove closed access.
  if (paper.oa_pdf_url) paper.is_open_access = OpenAccess::yes;
  paper.publication_type = semantic_scholar_type(json_member(value, "publicationTypes"));
  semantic_scholar_volume(json_path(value, {"journal", "volume"}), paper);
  paper.pages = semantic_scholar_pages(json_path(value, {"journal", "pages"}));
  paper.sources = {ScholarBackend::semantic_scholar};
  return paper;
}

std::expected<std::vector<ScholarPaper>, std::string> read_semantic_scholar_results(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<ScholarPaper> papers;
  auto data = json_member(document->root(), "data");
  // An answer without a data list counts as no results; the error is kept for a body that cannot
  // be parsed.
  if (!is_json_array(data)) return papers;
  for (const JsonNode element : data->elements()) {
    if (auto paper = read_semantic_scholar_paper(element)) papers.push_back(std::move(*paper));
  }
  return papers;
}

std::expected<std::string, std::string> semantic_scholar_search_url(std::string_view base, const ScholarQuery& query) {
  QueryPairs pairs = {{"query", query.query}, {"limit", std::to_string(query.limit)},
                      {"fields", std::string(kSemanticScholarFields)}};
  if (query.year_from || query.year_to) {
    // An open end leaves its side of the dash empty: 2019 to 2021 gives "2019-2021", 2019 alone
    // "2019-", and an end of 2021 alone "-2021".
    std::string range = query.year_from ? std::to_string(*query.year_from) : std::string();
    range += '-';
    if (query.year_to) range += std::to_string(*query.year_to);
    pairs.emplace_back("year", std::move(range));
  }
  // The pairs are never empty, so the address already has a query and the flag can be appended
  // with "&". An error passes through unchanged.
  auto address = endpoint_with_query(base, "/graph/v1/paper/search", pairs);
  // A bare flag without "=": the form serializer cannot write one.
  if (address && query.open_access_only) *address += "&openAccessPdf";
  return address;
}

}  // namespace corvanel::tools::scholar
