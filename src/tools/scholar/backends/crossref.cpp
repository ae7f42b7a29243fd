/*
 * Turns Crossref answers into ScholarPaper records and builds the addresses that fetch them.
 * Search answers and single-work answers are parsed by separate functions, but both pass each work
 * through read_crossref_work, so a field is read the same way in either case. That function relies
 * on the helpers above it for dates, names and abstracts. Missing optional fields leave the
 * paper's members unset, while a missing title rejects the work. The functions share no state, and
 * failures come back as text in std::expected.
 */
#include "tools/scholar/backends/crossref.h"

#include "tools/citation/names.h"
#include "tools/openstax/xml.h"
#include "tools/scholar/endpoint.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/ids.h"

namespace corvanel::tools::scholar {
namespace {

using base::JsonNode;

// Date parts [[year, month, day]]: the year only.
std::optional<std::int64_t> crossref_date_year(const std::optional<JsonNode>& date) {
  const auto parts = json_member(date, "date-parts");
  if (!is_json_array(parts)) return std::nullopt;
  // Both loops return in their first pass and serve only to take the first element, if there is
  // one. [[2021, 3, 5]] yields 2021, a range [[2019], [2020]] yields 2019, and [] or [[]] yields
  // nothing.
  for (const JsonNode first : parts->elements()) {
    if (first.kind() != JsonNode::Kind::array) return std::nullopt;
    for (const JsonNode year : first.elements()) return year_field(year);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> crossref_references(const JsonNode& work) {
  // The presence of the first key decides: if its value is not a usable count, the second key is
  // not tried.
  if (auto chosen = json_member(work, "references-count")) return count_field(chosen);
  return count_field(json_member(work, "reference-count"));
}

// Elements add a space on each side, so words in neighbouring paragraphs stay apart.
void crossref_append_spaced_text(std::span<const openstax::XmlNode> nodes, std::string& out) {
  for (const openstax::XmlNode& node : nodes) {
    if (!node.is_element()) {
      out += node.text;
      continue;
    }
    out += ' ';
    // Two paragraphs "One" and "Two" come out as " One  Two "; the caller squashes the surplus
    // spaces. The recursion goes as deep as the markup is nested.
    crossref_append_spaced_text(node.children, out);
    out += ' ';
  }
}

bool crossref_starts_with_abstract_word(std::string_view text) {
  constexpr std::string_view word = "abstract";
  // Something must follow the word, and the character at index 8 must be a space. "Abstract" alone
  // is therefore kept as the text, and "Abstracts of" is not taken for a heading.
  if (text.size() <= word.size() || text[word.size()] != ' ') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string clean_crossref_abstract(std::string_view text) {
  const std::vector<openstax::XmlNode> nodes = openstax::parse_xml_tree(text);
  std::string spaced;
  crossref_append_spaced_text(nodes, spaced);
  // Has to come before the heading test: a heading element leaves a space in front of its word,
  // and the test expects the word at index 0.
  std::string cleaned = squash_whitespace(spaced);
  // Nine characters are the eight letters and the space the test has just confirmed: "Abstract We
  // show" becomes "We show".
  if (crossref_starts_with_abstract_word(cleaned)) cleaned.erase(0, 9);
  return cleaned;
}

std::optional<citation::Name> csl_name(const JsonNode& contributor) {
  if (auto family = text_field(json_member(contributor, "family"))) {
    const auto given = text_field(json_member(contributor, "given"));
    return citation::person_name(*family, given ? *given : std::string());
  }
  // Without a family name the whole name is kept unsplit, with the other two parts unset.
  if (auto whole = text_field(json_member(contributor, "name"))) return citation::Name{*whole, std::nullopt, std::nullopt};
  return std::nullopt;
}

// Tries the family name before the whole name, as csl_name does; read_crossref_work needs both to
// succeed for an author. Given "A. B." and family "Doe" are shown as "A. B. Doe", and a family
// name without a given one stands alone.
std::optional<std::string> csl_display_name(const JsonNode& contributor) {
  auto family = text_field(json_member(contributor, "family"));
  if (family) {
    if (auto given = text_field(json_member(contributor, "given"))) return *given + " " + *family;
    return family;
  }
  return text_field(json_member(contributor, "name"));
}

std::optional<ScholarPaper> read_crossref_work(const JsonNode& work) {
  auto title = first_nonempty_string(work, "title");
  if (!title) return std::nullopt;
  ScholarPaper paper;
  paper.title = std::move(*title);
  if (auto authors = json_member(work, "author"); is_json_array(authors)) {
    for (const JsonNode author : authors->elements()) {
      auto shown = csl_display_name(author);
      auto name = csl_name(author);
      // Skips the author in both lists at once, so authors[i] and author_names[i] describe the
      // same person.
      if (!shown || !name) continue;
      paper.authors.push_back(std::move(*shown));
      paper.author_names.push_back(std::move(*name));
    }
  }
  if (auto editors = json_member(work, "editor"); is_json_array(editors)) {
    for (const JsonNode editor : editors->elements()) {
      if (auto name = csl_name(editor)) paper.editors.push_back(std::move(*name));
    }
  }
  paper.year = crossref_date_year(json_member(work, "issued"));
  // Also reached when "issued" is present but holds no year, as with an empty date-parts list.
  if (!paper.year) paper.year = crossref_date_year(json_member(work, "published"));
  paper.venue = first_nonempty_string(work, "container-title");
  paper.publication_type = text_field(json_member(work, "type"));
  paper.publisher = text_field(json_member(work, "publisher"));
  paper.publisher_place = text_field(json_member(work, "publisher-location"));
  paper.volume = text_field(json_member(work, "volume"));
  paper.issue = text_field(json_member(work, "issue"));
  paper.pages = text_field(json_member(work, "page"));
  paper.isbn = first_nonempty_string(work, "ISBN");
  if (auto doi = text_field(json_member(work, "DOI"))) paper.doi = normalize_doi(*doi);
  if (auto abstract = text_field(json_member(work, "abstract"))) {
    std::string cleaned = clean_crossref_abstract(*abstract);
    // Markup without any text cleans to an empty string, which leaves the abstract unset instead
    // of set but blank.
    if (!cleaned.empty()) paper.abstract_text = std::move(cleaned);
  }
  paper.citations = count_field(json_member(work, "is-referenced-by-count"));
  paper.references = crossref_references(work);
  paper.sources = {ScholarBackend::crossref};
  return paper;
}

std::expected<std::vector<ScholarPaper>, std::string> read_crossref_items(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto items = json_path(document->root(), {"message", "items"});
  if (!is_json_array(items)) return std::unexpected(std::string("response had no items list"));
  std::vector<ScholarPaper> papers;
  for (const JsonNode element : items->elements()) {
    // Works without a title are skipped, so the result can be shorter than the items list; an
    // empty list is a success, not an error.
    if (auto paper = read_crossref_work(element)) papers.push_back(std::move(*paper));
  }
  return papers;
}

std::expected<ScholarPaper, std::string> read_crossref_message(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto message = json_member(document->root(), "message");
  if (!message) return std::unexpected(std::string("the record had no title"));
  auto paper = read_crossref_work(*message);
  if (!paper) return std::unexpected(std::string("the record had no title"));
  return std::move(*paper);
}

std::expected<std::string, std::string> crossref_search_url(std::string_view base, const ScholarQuery& query) {
  std::vector<std::string> filters;
  // Each bound is optional on its own. Years 2019 and 2021 give from-pub-date:2019 and
  // until-pub-date:2021; with neither, the filter parameter is left out altogether.
  if (query.year_from) filters.push_back("from-pub-date:" + std::to_string(*query.year_from));
  if (query.year_to) filters.push_back("until-pub-date:" + std::to_string(*query.year_to));
  // The select parameter limits which fields Crossref returns, so a field newly read in
  // read_crossref_work must be in kCrossrefSelect too, or search results will lack it.
  QueryPairs pairs = {{"query", query.query}, {"rows", std::to_string(query.limit)},
                      {"select", std::string(kCrossrefSelect)}};
  if (!filters.empty()) pairs.emplace_back("filter", join_filter_parts(filters));
  return endpoint_with_query(base, "/works", pairs);
}

std::expected<std::string, std::string> crossref_work_url(std::string_view base, std::string_view doi) {
  auto url = doi_work_url(base, "", doi);
  if (!url) return std::unexpected(std::move(url.error()));
  return url->href();
}

}  // namespace corvanel::tools::scholar
