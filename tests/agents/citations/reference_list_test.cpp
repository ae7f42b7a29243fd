#include "agents/citations/reference_list.h"

#include "store/session/record_json.h"

#include <gtest/gtest.h>

namespace corvanel::agents::citations {
namespace {

using corvanel::tools::citation::CitationStyle;

store::session::SessionRecord session(const std::string& messages) {
  auto record = store::session::parse_session_record(R"({"id": "c", "messages": )" + messages + "}");
  EXPECT_TRUE(record.has_value()) << record.error().text();
  return record.value_or(store::session::SessionRecord{});
}

std::string research(const std::string& cited) {
  return R"({"role": "custom", "id": "r)" + std::to_string(std::hash<std::string>{}(cited)) +
         R"(", "customType": "subagent-steer", "details": {"kind": "research", "result": {"citedSources": )" + cited +
         "}}}";
}

const char* kOpenStax = R"({"role": "toolResult", "id": "t1", "toolCallId": "c1", "toolName": "openstax_read",
  "content": [], "details": {"source": {"kind": "textbook", "title": "Biology 2e", "section": "2.1 Atoms",
  "publisher": "OpenStax", "license": {"name": "CC BY 4.0"}}}})";

TEST(CitedSources, CollectedFromOpenStaxReadsAndResearchDeliveriesOnce) {
  const auto record = session(
      std::string("[") + kOpenStax + "," +
      research(R"([{"title": "Enzyme kinetics", "doi": "10.1/ABC"}, {"title": "   "}, {"title": 3},
                   {"title": "Same DOI", "doi": " 10.1/abc "}, {"title": "Cell Walls", "section": "1"}])") +
      "," + research(R"([{"title": "cell walls", "section": "1"}, {"title": "Cell walls", "section": "2"}])") + "," +
      R"({"role": "toolResult", "id": "t2", "toolCallId": "c2", "toolName": "openstax_read", "isError": true,
          "content": [], "details": {"source": {"title": "Failed read"}}},
         {"role": "toolResult", "id": "t3", "toolCallId": "c3", "toolName": "web_fetch", "content": [],
          "details": {"source": {"title": "Other tool"}}},
         {"role": "custom", "id": "d1", "customType": "subagent-steer",
          "details": {"kind": "demo", "result": {"citedSources": [{"title": "Demo kind"}]}}},
         {"role": "custom", "id": "d2", "customType": "note",
          "details": {"kind": "research", "result": {"citedSources": [{"title": "Other note"}]}}},
         {"role": "custom", "id": "d3", "customType": "subagent-steer",
          "details": {"kind": "research", "result": {"citedSources": {"title": "Not a list"}}}}])");
  std::vector<std::string> titles;
  for (const auto& source : collect_cited_sources(record)) titles.push_back(source.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Biology 2e", "Enzyme kinetics", "Cell Walls", "Cell walls"}));
  EXPECT_TRUE(build_citation_entries(session("[]"), CitationStyle::apa).empty());
}

TEST(CitedSources, EntriesHoldMatchingKeysAndTheStyledCitation) {
  const auto entries = build_citation_entries(
      session(std::string("[") + kOpenStax + "," + research(R"([{"title": "**Enzyme**  Kinetics...", "doi": " 10.1/ABC "}])") + "]"),
      CitationStyle::chicago);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title_key, "biology 2e");
  EXPECT_EQ(entries[0].doi_key, std::nullopt);
  EXPECT_EQ(entries[0].citation, "\u201C2.1 Atoms.\u201D In *Biology 2e*. OpenStax. Licensed under CC BY 4.0.");
  EXPECT_EQ(entries[1].title_key, "enzyme kinetics");
  EXPECT_EQ(entries[1].doi_key, "10.1/abc");
}

TEST(ReferenceHeading, RecognisedForms) {
  for (const char* line : {"## References", "**References:**", "REFERENCES", "  references:: ", "# **References**"}) {
    EXPECT_TRUE(is_references_heading(line)) << line;
  }
  for (const char* line : {"Reference", "Sources", "References and notes", "**References**:", "Références"}) {
    EXPECT_FALSE(is_references_heading(line)) << line;
  }
}

TEST(ReferenceText, Normalised) {
  EXPECT_EQ(normalize_reference_text("  The \u201CCell\u201D \u2014 *Its*  \u2018Life\u2019_Story\u2033 \n"),
            "the \"cell\" - its 'life'story\"");
}

TEST(ReferenceList, RewritesNamedLinesUnderAReferencesHeadingOnly) {
  const std::vector<CitationEntry> entries = {
      {"short title", "SHORT.", "10.5/xyz"},
      {"photosynthesis in plants", "Doe, J. (2020). *Photosynthesis in plants*.", std::nullopt},
  };
  const std::string text =
      "Intro naming Photosynthesis in Plants.\n"
      "## References\n"
      "1. Doe (2020). Photosynthesis in plants. Journal.\r\n"
      "\n"
      "   - Something with DOI 10.5/XYZ\n"
      "* Doe, J. (2020). *Photosynthesis in plants*.\n"
      "+ Short Title only\n"
      "-no marker keeps the list open? no: it ends it\n"
      "2. Photosynthesis in plants again\n"
      "**References:**\n"
      "10. photosynthesis  in\u00A0plants";
  const auto rewritten = rewrite_reference_list(text, entries);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(*rewritten,
            "Intro naming Photosynthesis in Plants.\n"
            "## References\n"
            "1. Doe, J. (2020). *Photosynthesis in plants*.\n"
            "\n"
            "   - SHORT.\n"
            "* Doe, J. (2020). *Photosynthesis in plants*.\n"
            "+ Short Title only\n"
            "-no marker keeps the list open? no: it ends it\n"
            "2. Photosynthesis in plants again\n"
            "**References:**\n"
            "10. Doe, J. (2020). *Photosynthesis in plants*.");
}

TEST(ReferenceList, NothingWithoutEntriesHeadingOrChange) {
  const std::vector<CitationEntry> entries = {{"photosynthesis in plants", "Cited photosynthesis in plants", std::nullopt}};
  EXPECT_EQ(rewrite_reference_list("## References\n- Photosynthesis in plants", {}), std::nullopt);
  EXPECT_EQ(rewrite_reference_list("Sources\n- Photosynthesis in plants", entries), std::nullopt);
  EXPECT_EQ(rewrite_reference_list("References\n-  Cited photosynthesis in plants ", entries), std::nullopt);
  EXPECT_EQ(rewrite_reference_list("References\n- Unrelated work", entries), std::nullopt);
}

}  // namespace
}  // namespace corvanel::agents::citations
