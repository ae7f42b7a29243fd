#pragma once
// PubMed through E-utilities, in two requests: a search (esearch, JSON) that gives the PMIDs,
// then a fetch (efetch, XML) of those articles, read into papers tagged PubMed. Sends nothing.
#include "tools/scholar/paper.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {
struct XmlNode;
}

namespace corvanel::tools::scholar {

// base + "/esearch.fcgi" with db, term, retmax, retmode=json, sort=relevance and, when a year
// is set, datetype=pdat with mindate (else 1800) and maxdate (else 3000).
std::expected<std::string, std::string> pubmed_esearch_url(std::string_view base, const ScholarQuery& query);
// The PMIDs of "esearchresult"."idlist": strings of ASCII digits only, in order.
std::expected<std::vector<std::string>, std::string> read_pubmed_ids(std::string_view body);
// base + "/efetch.fcgi" with db=pubmed, id=<PMIDs joined with ",">, retmode=xml.
std::expected<std::string, std::string> pubmed_efetch_url(std::string_view base, const std::vector<std::string>& ids);

// Every readable PubmedArticle of every top-level PubmedArticleSet, in document order. Never
// fails: an answer without articles gives none. Reads the answer as the XML reader's events go
// by (no tree of the whole answer), with the same result as read_pubmed_article on each article
// of the parsed tree.
std::vector<ScholarPaper> read_pubmed_articles(std::string_view body);
// One PubmedArticle element; none without a title.
std::optional<ScholarPaper> read_pubmed_article(const openstax::XmlNode& article);

}  // namespace corvanel::tools::scholar
