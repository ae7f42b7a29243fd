// One scholar_search's CPU work on generated answers in the services' shapes: 20 papers from
// each of OpenAlex (abstracts as 300-word inverted indexes), Semantic Scholar, Crossref and
// PubMed (efetch XML), read, ranked and written as 20 results with APA citations. Goal: under
// 3 ms for the whole. Beside it, libxml2 parsing the same PubMed text into a tree, which our
// reader (parse and read) should beat.
#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/backends/pubmed.h"
#include "tools/scholar/backends/semantic_scholar.h"
#include "tools/scholar/rank.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace corvanel::tools::scholar;

// The "count" and "total" fields in the OpenAlex and Semantic Scholar texts spell out 20 by hand,
// so a change here has to be carried into those strings too.
constexpr int kPapers = 20;

std::string word(int i) { return "word" + std::to_string(i % 97); }

std::string openalex_answer() {
  std::string out = R"({"meta": {"count": 20}, "results": [)";
  for (int p = 0; p < kPapers; ++p) {
    if (p > 0) out += ",";
    out += R"({"id": "https://openalex.org/W)" + std::to_string(p) + R"(", "doi": "https://doi.org/10.1000/paper.)" +
           std::to_string(p) + R"(", "title": "Study number )" + std::to_string(p) +
           R"( of deep learning", "publication_year": 2020, "authorships": [)";
    for (int a = 0; a < 6; ++a) {
      if (a > 0) out += ",";
      out += R"({"author": {"display_name": "Author )" + std::to_string(a) + R"( Name"}})";
    }
    // The line breaks inside these raw strings become part of the answer; they fall between JSON
    // tokens, where whitespace is allowed.
    out += R"(], "primary_location": {"source": {"display_name": "Journal of Things", "host_organization_name": "Pub"}},
      "best_oa_location": null, "open_access": {"is_oa": false, "oa_url": null}, "cited_by_count": 120,
      "referenced_works_count": 40, "type": "article", "biblio": {"volume": "3", "issue": "2", "first_page": "10",
      "last_page": "20"}, "abstract_inverted_index": {)";
    // 300 positions over 97 distinct words.
    for (int w = 0; w < 97; ++w) {
      if (w > 0) out += ",";
      out += "\"" + word(w) + "\": [";
      bool first = true;
      // Stepping by 97 from w gives every position from 0 to 299 to exactly one word. Word 8 gets
      // 8, 105, 202 and 299; word 9 stops at 203, since 300 is out of range. Nine words with four
      // positions and 88 with three make 300.
      for (int at = w; at < 300; at += 97) {
        if (!first) out += ",";
        out += std::to_string(at);
        first = false;
      }
      out += "]";
    }
    out += "}}";
  }
  return out + "]}";
}

// Volume and issue share one string ("3 2") and the page range has spaces around its hyphen,
// unlike the separate biblio fields in openalex_answer. The paperId is the same for all papers, so
// only DOI and title tell them apart.
std::string semantic_answer() {
  std::string out = R"({"total": 20, "data": [)";
  for (int p = 0; p < kPapers; ++p) {
    if (p > 0) out += ",";
    out += R"({"paperId": "x", "externalIds": {"DOI": "10.1000/paper.)" + std::to_string(p) +
           R"("}, "title": "Study number )" + std::to_string(p) +
           R"( of deep learning", "authors": [{"name": "Author 0 Name"}, {"name": "Author 1 Name"}], "year": 2020,
      "venue": "Journal of Things", "abstract": "A short abstract of the study.", "tldr": {"text": "A summary."},
      "citationCount": 118, "openAccessPdf": {"url": "https://example.org/p.pdf"}, "journal": {"volume": "3 2",
      "pages": "10 - 20"}, "publicationTypes": ["JournalArticle"]})";
  }
  return out + "]}";
}

// These DOIs and titles occur in no other answer, so this group adds 20 papers without overlap.
// Title and container-title are arrays, the date stops at the month, and the abstract carries JATS
// tags.
std::string crossref_answer() {
  std::string out = R"({"status": "ok", "message": {"items": [)";
  for (int p = 0; p < kPapers; ++p) {
    if (p > 0) out += ",";
    out += R"({"DOI": "10.2000/other.)" + std::to_string(p) + R"(", "title": ["Another study )" + std::to_string(p) +
           R"("], "author": [{"given": "Ann", "family": "Lee"}, {"given": "Bo", "family": "Chan"}],
      "issued": {"date-parts": [[2019, 4]]}, "container-title": ["Letters"], "abstract": "<jats:p>Abstract Text of the abstract.</jats:p>", "is-referenced-by-count": 5, "references-count": 12, "type": "journal-article",
      "publisher": "Pub", "volume": "1", "issue": "1", "page": "1-9"})";
  }
  return out + "]}}";
}

// PMIDs run from 30000000 to 30000019. The page range "100-9" is in MEDLINE's shortened form,
// meaning 100 to 109, and the abstract comes in two labelled sections.
std::string pubmed_answer() {
  std::string out = "<?xml version=\"1.0\" ?>\n<PubmedArticleSet>\n";
  for (int p = 0; p < kPapers; ++p) {
    out += "<PubmedArticle><MedlineCitation Status=\"MEDLINE\"><PMID Version=\"1\">" + std::to_string(30000000 + p) +
           "</PMID><Article><Journal><JournalIssue><Volume>12</Volume><Issue>4</Issue><PubDate><Year>2018</Year>"
           "</PubDate></JournalIssue><Title>Journal of Medicine</Title></Journal><ArticleTitle>Clinical study " +
           std::to_string(p) +
           " of genes.</ArticleTitle><Pagination><MedlinePgn>100-9</MedlinePgn></Pagination>"
           "<ELocationID EIdType=\"doi\">10.3000/med." +
           std::to_string(p) +
           "</ELocationID><Abstract><AbstractText Label=\"BACKGROUND\">Background text of the study.</AbstractText>"
           "<AbstractText Label=\"RESULTS\">Results text of the study.</AbstractText></Abstract><AuthorList>"
           "<Author><LastName>Smith</LastName><ForeName>John</ForeName><Initials>J</Initials></Author>"
           "<Author><LastName>Okafor</LastName><ForeName>Chi</ForeName><Initials>C</Initials></Author>"
           "</AuthorList></Article></MedlineCitation><PubmedData><ArticleIdList><ArticleId IdType=\"pmc\">PMC" +
           std::to_string(p) + "</ArticleId></ArticleIdList></PubmedData></PubmedArticle>\n";
  }
  return out + "</PubmedArticleSet>\n";
}

struct Answers {
  std::string openalex = openalex_answer();
  std::string semantic = semantic_answer();
  std::string crossref = crossref_answer();
  std::string pubmed = pubmed_answer();
};

// The static is built on the first call and reused afterwards. The benchmarks call this before
// their timing loops, so generating the texts is not counted.
const Answers& answers() {
  static const Answers recorded;
  return recorded;
}

// The papers of an answer that must read; the benchmark stops on one that does not.
std::vector<ScholarPaper> must_read(std::expected<std::vector<ScholarPaper>, std::string> papers) {
  // Reading the value of a failed result would be undefined, so the error is printed and the run
  // aborted before any timing is reported.
  if (!papers) {
    std::fprintf(stderr, "generated answer did not read: %s\n", papers.error().c_str());
    std::abort();
  }
  return std::move(*papers);
}

void BM_ScholarSearchCpuWork(benchmark::State& state) {
  const Answers& a = answers();
  for (auto _ : state) {
    std::vector<ScholarGroup> groups;
    // The groups are rebuilt in each iteration because rank_papers takes them by move.
    groups.push_back({ScholarBackend::openalex, must_read(read_openalex_results(a.openalex))});
    groups.push_back({ScholarBackend::semantic_scholar, must_read(read_semantic_scholar_results(a.semantic))});
    groups.push_back({ScholarBackend::pubmed, read_pubmed_articles(a.pubmed)});
    groups.push_back({ScholarBackend::crossref, must_read(read_crossref_items(a.crossref))});
    auto ranked = rank_papers(std::move(groups));
    corvanel::Json results = corvanel::Json::array();
    // The four answers hold 80 entries, of which at most 20 are written; the size check covers a
    // shorter ranking.
    for (std::size_t i = 0; i < ranked.size() && i < 20; ++i) {
      results.push_back(paper_result_json(ranked[i], 600, corvanel::tools::citation::CitationStyle::apa));
    }
    // Serialising is part of the timed work, and DoNotOptimize keeps the unused string from being
    // optimised away.
    benchmark::DoNotOptimize(results.dump());
  }
}
BENCHMARK(BM_ScholarSearchCpuWork)->Unit(benchmark::kMicrosecond);

void BM_PubmedRead(benchmark::State& state) {
  const std::string& text = answers().pubmed;
  for (auto _ : state) benchmark::DoNotOptimize(read_pubmed_articles(text));
}
BENCHMARK(BM_PubmedRead)->Unit(benchmark::kMicrosecond);

void BM_PubmedLibxml2Parse(benchmark::State& state) {
  const std::string& text = answers().pubmed;
  for (auto _ : state) {
    // The file name only labels the document, as the text comes from memory, and XML_PARSE_NONET
    // forbids network access. The length is cast because libxml2 takes an int.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "pubmed.xml", nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    // The caller owns the tree. Freeing it inside the loop keeps memory flat and counts the
    // release, just as BM_PubmedRead's timing includes destroying its papers.
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_PubmedLibxml2Parse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
