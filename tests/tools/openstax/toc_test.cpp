#include "tools/openstax/toc.h"

#include <gtest/gtest.h>

namespace corvanel::tools::openstax {
namespace {

std::string sub(std::string inner) { return "<col:subcollection>" + inner + "</col:subcollection>"; }
std::string title(std::string text) { return "<md:title>" + text + "</md:title>"; }
std::string mod(std::string id) { return "<col:module document=\"" + id + "\"/>"; }

TEST(ParseCollectionToc, ChaptersUnitsAndLooseModules) {
  struct Case {
    std::string name;
    std::string xml;
    std::vector<TocChapter> chapters;
  };
  const std::vector<Case> cases{
      {"loose modules only", title("Book") + mod("m1") + mod("m2") + mod("m3"), {{"(all sections)", {"m1", "m2", "m3"}}}},
      {"a preface before the chapters is not listed", mod("m0") + sub(title("One") + mod("m1")),
       {{"One", {"m1"}}}},
      {"a unit yields its chapters, not itself",
       sub(title("Unit") + sub(title("A") + mod("m1")) + mod("m9") + sub(title("B") + mod("m2"))),
       {{"A", {"m1"}}, {"B", {"m2"}}}},
      {"a title after the first module", sub(mod("m1") + title("Late")), {{"(untitled chapter)", {"m1"}}}},
      {"a module's own title changes nothing",
       sub(title("Chapter") + "<col:module document=\"m1\">" + title("Module") + "</col:module>" + title("Other")),
       {{"Chapter", {"m1"}}}},
      {"an empty title", sub(title("") + mod("m1")), {{"", {"m1"}}}},
      {"a subcollection without modules", sub(title("Empty")), {}},
      {"an unclosed subcollection", sub(title("Done") + mod("m1")) + "<col:subcollection>" + title("Open") + mod("m2"),
       {{"Done", {"m1"}}}},
      {"entities decoded, white space trimmed, inner breaks kept", sub(title("  A &amp; B&#33;\n C  ") + mod("m1")),
       {{"A & B!\n C", {"m1"}}}},
      {"single quotes and other ids are ignored",
       sub(title("T") + "<col:module document='m1'/><col:module document=\"x2\"/>" + mod("m3")), {{"T", {"m3"}}}},
      {"repeats stay", sub(title("T") + mod("m1") + mod("m1")), {{"T", {"m1", "m1"}}}},
      {"nothing", "<col:collection/>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_collection_toc(c.xml), c.chapters) << c.name;
}

TEST(CiteAsLine, LabelsOfTheThreeStyles) {
  EXPECT_EQ(cite_as_line(citation::CitationStyle::apa, "X."), "Cite as (APA 7): X.");
  EXPECT_EQ(cite_as_line(citation::CitationStyle::mla, "X."), "Cite as (MLA 9): X.");
  EXPECT_EQ(cite_as_line(citation::CitationStyle::chicago, "X."), "Cite as (Chicago 17): X.");
  EXPECT_EQ(citation_style_key(citation::CitationStyle::chicago), "chicago");
}

}  // namespace
}  // namespace corvanel::tools::openstax
