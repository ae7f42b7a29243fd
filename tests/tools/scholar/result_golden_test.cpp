// The paper objects the agent reads, byte for byte in the three citation styles: a paper merged
// from the recorded OpenAlex and Crossref answers of one DOI, and a PubMed article. After an
// intended change, rewrite them with CORVANEL_UPDATE_GOLDEN=1 and read the diff.
#include "tools/scholar/backends/crossref.h"
#include "tools/scholar/backends/openalex.h"
#include "tools/scholar/backends/pubmed.h"
#include "tools/scholar/fields.h"
#include "tools/scholar/rank.h"

#include "support/files.h"
#include "support/scholar_fake.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvanel::tools::scholar {
namespace {

std::vector<ScholarPaper> golden_papers() {
  const std::string work = testing::scholar_fixture("openalex_work.json");
  auto document = parse_answer_json(work);
  EXPECT_TRUE(document.has_value());
  std::vector<ScholarGroup> groups;
  groups.push_back({ScholarBackend::openalex, {*read_openalex_work(document->root())}});
  groups.push_back({ScholarBackend::crossref, {*read_crossref_message(testing::scholar_fixture("crossref_work.json"))}});
  std::vector<ScholarPaper> papers = {rank_papers(std::move(groups)).front()};
  papers.push_back(read_pubmed_articles(testing::scholar_fixture("pubmed_efetch.xml")).at(1));
  return papers;
}

TEST(PaperResultGolden, ThreeStyles) {
  const bool update = std::getenv("CORVANEL_UPDATE_GOLDEN") != nullptr;
  for (auto [style, key] : {std::pair{citation::CitationStyle::apa, "apa"}, std::pair{citation::CitationStyle::mla, "mla"},
                            std::pair{citation::CitationStyle::chicago, "chicago"}}) {
    Json results = Json::array();
    for (const ScholarPaper& paper : golden_papers()) results.push_back(paper_result_json(paper, 600, style));
    const std::string text = results.dump(2) + "\n";
    const auto path = testing::scholar_fixture_dir() / "golden" / ("paper_result_" + std::string(key) + ".json");
    if (update) testing::write_file(path, text);
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: run with CORVANEL_UPDATE_GOLDEN=1";
    EXPECT_EQ(text, testing::read_file(path)) << key;
  }
}

}  // namespace
}  // namespace corvanel::tools::scholar
