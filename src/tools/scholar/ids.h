#pragma once
// Identifiers of scholarly works and the small decisions made from them: the one DOI form that
// records from different indexes are compared in, the links built from identifiers, whether a
// query is biomedical (PubMed is asked then) and the citation kind of a publication type.
// Pure functions; none fails.
#include "tools/citation/source.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::scholar {

// The public DOI resolver and PubMed's pages: the addresses identifiers are appended to.
inline constexpr std::string_view kDoiResolver = "https://doi.org/";
inline constexpr std::string_view kDoiResolverHost = "doi.org";
inline constexpr std::string_view kPubmedArticleBase = "https://pubmed.ncbi.nlm.nih.gov/";
inline constexpr std::string_view kPmcArticleBase = "https://www.ncbi.nlm.nih.gov/pmc/articles/";

// The DOI trimmed, without one resolver address or "doi:"/"DOI:" prefix, ASCII lower-cased;
// none unless it reads "10.<digits and dots>/<something>" without white space.
std::optional<std::string> normalize_doi(std::string_view text);

// The resolver's address for a DOI. "#", "?" and "%" are legal in a DOI (old SICI DOIs end in
// "#") but would end or alter the address, so they are percent-encoded here, in the link only;
// every other character is appended as it is.
std::string doi_link(std::string_view doi);
// PubMed's page of an article: the base, the PMID and "/".
std::string pubmed_page_link(std::string_view pmid);
// PubMed Central's page of an article: the base, the identifier as PubMed gives it ("PMC123")
// and "/".
std::string pmc_link(std::string_view pmcid);

// Whether a word of the query (runs of letters and digits, three bytes or more, lower-cased)
// is a biomedical term or begins with a biomedical stem.
bool is_biomedical_topic(std::string_view query);

// The citation kind of a publication type (Crossref's vocabulary and a few others, ASCII
// case-insensitive); article for anything unknown.
citation::SourceKind source_kind_for_type(std::string_view type);

// Appends, for every letter or digit, the first character of its lower-case form, and a space
// for every other character: the comparison form of titles.
void push_lowercase_alnum(std::string_view text, std::string& out);

// The words of the text joined with single spaces (so also trimmed).
std::string squash_whitespace(std::string_view text);

}  // namespace corvanel::tools::scholar
