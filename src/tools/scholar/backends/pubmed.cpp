#include "tools/scholar/backends/pubmed.h"

#include "base/unicode.h"
#include "tools/citation/names.h"
#include "tools/openstax/xml.h"
#include "tools/scholar/endpoint.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/ids.h"

#include <charconv>

namespace corvanel::tools::scholar {
namespace {

using openstax::XmlNode;

const XmlNode* pubmed_child(const XmlNode* element, std::string_view name) {
  if (element == nullptr) return nullptr;
  for (const XmlNode& child : element->children) {
    if (child.is_element() && child.name == name) return &child;
  }
  return nullptr;
}

const XmlNode* pubmed_path(const XmlNode* element, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) element = pubmed_child(element, name);
  return element;
}

// The element's text: a view of its one text child (most fields), else joined into `joined`.
std::string_view pubmed_text(const XmlNode& element, std::string& joined) {
  if (element.children.size() == 1 && !element.children.front().is_element()) return element.children.front().text;
  joined = openstax::xml_text_content(element);
  return joined;
}

std::string pubmed_collapsed(const XmlNode& element) {
  std::string joined;
  return squash_whitespace(pubmed_text(element, joined));
}

std::string pubmed_trimmed(const XmlNode& element) {
  std::string joined;
  return std::string(base::trim(pubmed_text(element, joined)));
}

// An optional "+" or "-", then ASCII digits only.
std::optional<std::int64_t> pubmed_signed_year(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> pubmed_year(const XmlNode* article) {
  const XmlNode* pub_date = pubmed_path(article, {"Journal", "JournalIssue", "PubDate"});
  if (const XmlNode* year = pubmed_child(pub_date, "Year")) {
    if (auto value = pubmed_signed_year(pubmed_trimmed(*year))) return value;
  }
  if (const XmlNode* medline = pubmed_child(pub_date, "MedlineDate")) {
    const std::string text = pubmed_trimmed(*medline);
    // The first four characters, when they are whole characters and read as a number.
    if (text.size() >= 4 && base::truncate_scalars(text, 4).size() == 4) {
      if (auto value = pubmed_signed_year(std::string_view(text).substr(0, 4))) return value;
    }
  }
  if (const XmlNode* year = pubmed_path(article, {"ArticleDate", "Year"})) {
    if (auto value = pubmed_signed_year(pubmed_trimmed(*year))) return value;
  }
  return std::nullopt;
}

std::optional<std::string> pubmed_article_id(const XmlNode* list, std::string_view type) {
  if (list == nullptr) return std::nullopt;
  for (const XmlNode& child : list->children) {
    if (!child.is_element() || child.name != "ArticleId") continue;
    if (openstax::find_by_local_name(child, "IdType") != type) continue;
    std::string text = pubmed_trimmed(child);
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> pubmed_abstract(const XmlNode* article) {
  const XmlNode* abstract = pubmed_child(article, "Abstract");
  if (abstract == nullptr) return std::nullopt;
  std::string joined;
  for (const XmlNode& section : abstract->children) {
    if (!section.is_element() || section.name != "AbstractText") continue;
    std::string text = pubmed_collapsed(section);
    const auto label = openstax::find_by_local_name(section, "Label");
    if (label && !base::trim(*label).empty()) text = std::string(base::trim(*label)) + ": " + text;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

void pubmed_authors(const XmlNode* article, ScholarPaper& paper) {
  const XmlNode* list = pubmed_child(article, "AuthorList");
  if (list == nullptr) return;
  for (const XmlNode& author : list->children) {
    if (!author.is_element() || author.name != "Author") continue;
    if (const XmlNode* group = pubmed_child(&author, "CollectiveName")) {
      std::string name = pubmed_collapsed(*group);
      paper.authors.push_back(name);
      paper.author_names.push_back(citation::Name{std::string(base::trim(name)), std::nullopt, std::nullopt});
      continue;
    }
    const XmlNode* last = pubmed_child(&author, "LastName");
    if (last == nullptr) continue;
    const std::string family = pubmed_collapsed(*last);
    const XmlNode* initials = pubmed_child(&author, "Initials");
    const XmlNode* fore = pubmed_child(&author, "ForeName");
    const std::string initials_text = initials ? pubmed_collapsed(*initials) : std::string();
    paper.authors.push_back(initials_text.empty() ? family : family + " " + initials_text);
    const std::string given = fore ? pubmed_collapsed(*fore) : initials_text;
    paper.author_names.push_back(citation::person_name(family, given));
  }
}

std::optional<std::string> pubmed_doi(const XmlNode* article, const XmlNode* ids) {
  for (const XmlNode& child : article->children) {
    if (child.is_element() && child.name == "ELocationID" && openstax::find_by_local_name(child, "EIdType") == "doi") {
      return normalize_doi(openstax::xml_text_content(child));
    }
  }
  if (auto listed = pubmed_article_id(ids, "doi")) return normalize_doi(*listed);
  return std::nullopt;
}

}  // namespace

std::optional<ScholarPaper> read_pubmed_article(const XmlNode& element) {
  const XmlNode* citation = pubmed_child(&element, "MedlineCitation");
  const XmlNode* article = pubmed_child(citation, "Article");
  const XmlNode* title = pubmed_child(article, "ArticleTitle");
  if (title == nullptr) return std::nullopt;
  ScholarPaper paper;
  paper.title = pubmed_collapsed(*title);
  if (paper.title.empty()) return std::nullopt;
  paper.abstract_text = pubmed_abstract(article);
  pubmed_authors(article, paper);
  const XmlNode* ids = pubmed_path(&element, {"PubmedData", "ArticleIdList"});
  paper.doi = pubmed_doi(article, ids);
  if (auto pmc = pubmed_article_id(ids, "pmc")) {
    paper.oa_url = pmc_link(*pmc);
    paper.is_open_access = OpenAccess::yes;
  }
  paper.year = pubmed_year(article);
  if (const XmlNode* journal_title = pubmed_path(article, {"Journal", "Title"})) {
    paper.venue = pubmed_collapsed(*journal_title);
  }
  const XmlNode* issue = pubmed_path(article, {"Journal", "JournalIssue"});
  if (const XmlNode* volume = pubmed_child(issue, "Volume")) paper.volume = pubmed_collapsed(*volume);
  if (const XmlNode* number = pubmed_child(issue, "Issue")) paper.issue = pubmed_collapsed(*number);
  if (const XmlNode* pages = pubmed_path(article, {"Pagination", "MedlinePgn"})) {
    std::string text = pubmed_collapsed(*pages);
    if (!text.empty()) paper.pages = std::move(text);
  }
  if (const XmlNode* pmid = pubmed_child(citation, "PMID")) paper.pmid = pubmed_trimmed(*pmid);
  paper.publication_type = "journal-article";
  paper.sources = {ScholarBackend::pubmed};
  return paper;
}

std::vector<ScholarPaper> read_pubmed_articles(std::string_view body) {
  std::vector<ScholarPaper> papers;
  for (const XmlNode& top : openstax::parse_xml_tree(body)) {
    if (!top.is_element() || top.name != "PubmedArticleSet") continue;
    for (const XmlNode& child : top.children) {
      if (!child.is_element() || child.name != "PubmedArticle") continue;
      if (auto paper = read_pubmed_article(child)) papers.push_back(std::move(*paper));
    }
  }
  return papers;
}

std::expected<std::vector<std::string>, std::string> read_pubmed_ids(std::string_view body) {
  auto document = parse_answer_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  auto list = json_path(document->root(), {"esearchresult", "idlist"});
  if (!is_json_array(list)) return std::unexpected(std::string("response had no id list"));
  std::vector<std::string> ids;
  for (const base::JsonNode element : list->elements()) {
    if (element.kind() != base::JsonNode::Kind::string) continue;
    const std::string_view id = element.get_string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    ids.emplace_back(id);
  }
  return ids;
}

std::expected<std::string, std::string> pubmed_esearch_url(std::string_view base, const ScholarQuery& query) {
  QueryPairs pairs = {{"db", "pubmed"},
                      {"term", query.open_access_only ? "(" + query.query + ") AND free full text[sb]" : query.query},
                      {"retmax", std::to_string(query.limit)},
                      {"retmode", "json"},
                      {"sort", "relevance"}};
  if (query.year_from || query.year_to) {
    pairs.emplace_back("datetype", "pdat");
    pairs.emplace_back("mindate", std::to_string(query.year_from.value_or(1800)));
    pairs.emplace_back("maxdate", std::to_string(query.year_to.value_or(3000)));
  }
  return endpoint_with_query(base, "/esearch.fcgi", pairs);
}

std::expected<std::string, std::string> pubmed_efetch_url(std::string_view base, const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return endpoint_with_query(base, "/efetch.fcgi", {{"db", "pubmed"}, {"id", joined}, {"retmode", "xml"}});
}

}  // namespace corvanel::tools::scholar
