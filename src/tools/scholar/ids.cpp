/*
 * Normalises identifiers, builds links from them and classifies queries and publication types.
 * normalize_doi works by stripping, lower-casing and then checking, so its checks see the final
 * form. The topic test splits a query into words and matches each against a word list and a stem
 * list. The text helpers decode UTF-8 one scalar at a time, with next_scalar moving the index past
 * what it read.
 */
#include "tools/scholar/ids.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>

namespace corvanel::tools::scholar {
namespace {

// Compared case-sensitively and before lower-casing, so "Doi:" is not removed and such a text is
// then refused as a DOI.
constexpr std::array<std::string_view, 6> kDoiPrefixes = {
    "https://doi.org/", "http://doi.org/", "https://dx.doi.org/", "http://dx.doi.org/", "doi:", "DOI:"};

bool scholar_is_doi_registrant(std::string_view text) {
  // A bare "10." is refused here, since all_of would accept the empty rest.
  if (!text.starts_with("10.") || text.size() == 3) return false;
  return std::all_of(text.begin() + 3, text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool scholar_has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (base::is_white_space(base::next_scalar(text, i))) return true;
  }
  return false;
}

bool scholar_is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return base::is_alphabetic(c) || base::is_numeric(c);
}

// These match only as whole words. As stems they would catch too much: "gene" would also match
// "general" and "generate".
constexpr std::array<std::string_view, 9> kBiomedicalWords = {"dna",  "rna",   "mrna",   "gene",   "genes",
                                                              "drug", "drugs", "tissue", "tissues"};
// Matched at the start of a word, so "immun" covers "immune" and "immunology", while "autoimmune"
// does not match.
constexpr std::array<std::string_view, 53> kBiomedicalStems = {
    "antibiot", "antibod",  "antigen",   "antimicrob", "apoptos",  "bacteri",   "biofilm",   "biomark",
    "cancer",   "carcinom", "cardiac",   "cardiovasc", "chromosom", "clinical", "cytokin",   "diabet",
    "disease",  "enzym",    "epidemiol", "genetic",    "genom",    "hormon",    "immun",     "infect",
    "inflamm",  "insulin",  "lymph",     "metabol",    "microb",   "mitochond", "mutagen",   "neurolog",
    "neuron",   "neurosci", "neurotransmit", "parasit", "pathogen", "patient",  "pharmac",   "plasmid",
    "protein",  "psychiatr", "receptor", "syndrom",    "therap",   "toxin",     "tumor",     "tumour",
    "vaccin",   "viral",    "virolog",   "virus",      "yeast"};

bool scholar_is_biomedical_word(std::string_view word) {
  // The length is in bytes. This also discards the empty words that neighbouring separators
  // produce.
  if (word.size() < 3) return false;
  const std::string lower = base::to_lower(word);
  if (std::find(kBiomedicalWords.begin(), kBiomedicalWords.end(), lower) != kBiomedicalWords.end()) return true;
  return std::any_of(kBiomedicalStems.begin(), kBiomedicalStems.end(),
                     [&](std::string_view stem) { return std::string_view(lower).starts_with(stem); });
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
std::string scholar_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_doi(std::string_view text) {
  std::string_view rest = base::trim(text);
  for (std::string_view prefix : kDoiPrefixes) {
    if (rest.starts_with(prefix)) {
      rest = base::trim(rest.substr(prefix.size()));
      // At most one prefix is removed. "doi:doi:10.1/x" keeps its second one, and the registrant
      // check then refuses it.
      break;
    }
  }
  std::string doi = scholar_ascii_lower(rest);
  // The first slash ends the registrant; later ones belong to the suffix, so "10.1002/a/b" is
  // accepted.
  const std::size_t slash = doi.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!scholar_is_doi_registrant(std::string_view(doi).substr(0, slash))) return std::nullopt;
  if (base::trim(std::string_view(doi).substr(slash + 1)).empty()) return std::nullopt;
  if (scholar_has_white_space(doi)) return std::nullopt;
  return doi;
}

std::string doi_link(std::string_view doi) {
  std::string out(kDoiResolver);
  for (char c : doi) {
    switch (c) {
      case '#': out += "%23"; break;
      // An escape already in the DOI is escaped again, so "%2F" becomes "%252F" and resolves to
      // the literal text.
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      default: out += c;
    }
  }
  return out;
}

std::string pubmed_page_link(std::string_view pmid) { return std::string(kPubmedArticleBase).append(pmid).append("/"); }

std::string pmc_link(std::string_view pmcid) { return std::string(kPmcArticleBase).append(pmcid).append("/"); }

bool is_biomedical_topic(std::string_view query) {
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t at = i;
    if (!scholar_is_word_char(base::next_scalar(query, i))) {
      // The word ends where the separator began, at `at`, because next_scalar has already moved i
      // beyond it. For "mRNA-based" the hyphen closes "mRNA", which matches once lower-cased.
      if (scholar_is_biomedical_word(query.substr(word_start, at - word_start))) return true;
      word_start = i;
    }
  }
  // The last word has no separator after it and is tested here; after a trailing separator it is
  // empty and does not match.
  return scholar_is_biomedical_word(query.substr(word_start));
}

citation::SourceKind source_kind_for_type(std::string_view type) {
  using citation::SourceKind;
  const std::string lower = scholar_ascii_lower(type);
  // Whole names are compared, so "book-chapter" is not taken for a book and falls to the next
  // list.
  for (std::string_view book : {"book", "book-set", "monograph", "book-series", "reference-book"}) {
    if (lower == book) return SourceKind::book;
  }
  for (std::string_view chapter : {"book-part", "booksection", "book-chapter", "book-section", "reference-entry"}) {
    if (lower == chapter) return SourceKind::chapter;
  }
  if (lower == "edited-book") return SourceKind::edited_book;
  return SourceKind::article;
}

// Adds to whatever `out` already holds. Spaces are not merged: "Rock & Roll" adds "rock", three
// spaces and "roll".
void push_lowercase_alnum(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = base::next_scalar(text, i);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += static_cast<char>(c);
      } else {
        out += ' ';
      }
    } else if (base::is_alphabetic(c) || base::is_numeric(c)) {
      // Lower-casing can turn one character into several, so only the first scalar of the result
      // is kept and each letter adds exactly one.
      const std::string lower = base::to_lower(text.substr(at, i - at));
      std::size_t first = 0;
      base::append_utf8(out, base::next_scalar(lower, first));
    } else {
      out += ' ';
    }
  }
}

std::string squash_whitespace(std::string_view text) {
  std::string out;
  // The input size is enough, because each joining space replaces at least one byte of white
  // space.
  out.reserve(text.size());
  auto append_word = [&](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  // npos means no word is open; otherwise this is the byte where the current word began.
  std::size_t word_start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // ASCII without the scalar decoder: White_Space there is TAB to CR and the space.
    const auto byte = static_cast<unsigned char>(text[i]);
    bool space = false;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
      ++i;
    } else {
      space = base::is_white_space(base::next_scalar(text, i));
    }
    if (!space) {
      if (word_start == std::string_view::npos) word_start = start;
    } else if (word_start != std::string_view::npos) {
      append_word(text.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text meets no closing white space and is added here.
  if (word_start != std::string_view::npos) append_word(text.substr(word_start));
  return out;
}

}  // namespace corvanel::tools::scholar
