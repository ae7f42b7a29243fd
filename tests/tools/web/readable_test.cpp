/*
 * Runs read_article on generated and hand-written pages and checks which text it keeps and how it
 * writes that text. The first test sends the same pages to Readability in node and compares the
 * outcomes page by page, using markers planted in the generated text rather than whole strings.
 * The second pins the Markdown written for one page that holds many kinds of element. The last
 * covers pages that yield no article and pages nested far deeper than real ones.
 */
#include "tools/web/readable.h"

#include "base/json.h"
#include "support/html_pages.h"
#include "support/node_peer.h"
#include "support/patterns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvanel::tools::web {
namespace {

// A set drops order and repeats, so two texts compare equal when they keep the same marked pieces,
// whatever the spacing between them. The closing \b makes a match take the whole number: "art1x12
// " gives art1x12 and never the shorter art1x1.
std::set<std::string> readable_markers(const std::string& text) {
  // Text runs together where elements meet ("Writerart0x0"): the marker is found anywhere.
  std::set<std::string> out;
  for (const auto& marker : corvanel::testing::search_all(text, "(?:art|bp)\\d+x\\d+\\b")) out.insert(marker[0]);
  return out;
}

TEST(ReadableContent, FindsTheSameMainContentAsReadability) {
  if (!corvanel::testing::node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed (scripts/deps)");
  std::vector<std::string> pages;
  Json peer_pages = Json::array();
  // Pages 0 to 11 are the long ones and 12 to 15 the short ones.
  for (int i = 0; i < 16; ++i) {
    // Long articles, and short ones that make Readability relax its rules and try again.
    pages.push_back(corvanel::testing::generated_article_page(i, i < 12 ? 8 : 2));
    // The address must be the one given to read_article below, and the order that of `pages`,
    // since the answers are matched by index alone.
    peer_pages.push_back(Json{{"html", pages.back()}, {"url", "https://example.com/post/" + std::to_string(i)}});
  }
  std::string failure;
  auto peer = corvanel::testing::run_node_peer("readability_peer.mjs", Json{{"pages", peer_pages}}, &failure);
  ASSERT_TRUE(peer) << failure;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // A null entry means Readability found no article on that page.
    const Json& theirs = (*peer)["articles"][i];
    auto ours = read_article(pages[i], "https://example.com/post/" + std::to_string(i));
    // Both sides must agree on whether there is an article at all. This has to stop the test,
    // because the lines below read fields from both.
    ASSERT_EQ(ours.has_value(), !theirs.is_null()) << "page " << i;
    if (!ours) continue;
    auto our_markers = readable_markers(ours->text);
    auto their_markers = readable_markers(theirs["text"].get<std::string>());
    EXPECT_EQ(our_markers, their_markers) << "page " << i << "\nours: " << ours->text << "\ntheirs: " << theirs["text"];
    // Two empty sets would pass the comparison above, so at least one marker must have been found.
    EXPECT_FALSE(our_markers.empty()) << "page " << i;
    EXPECT_EQ(ours->title, theirs["title"].get<std::string>()) << "page " << i;
  }
}

TEST(ReadableContent, WritesTheArticleAsMarkdown) {
  // The paragraphs are long and hold commas because Readability's scoring counts both.
  const std::string page =
      "<html><head><title> T </title></head><body><nav class=\"menu\"><a href=\"/\">Home</a></nav>"
      "<article><h1>Cell  membranes</h1>"
      "<p>The membrane, a thin layer of lipids, keeps the cell apart from its surroundings, and its proteins move "
      "ions across it. See <a href=\"../guide/ions?x=1\">the ion guide</a> and <strong>mind</strong> the "
      "<em>gradient</em>, or <code>a*b</code>.</p>"
      "<h2>Parts</h2><ul><li>Lipids</li><li>Proteins, <b>many</b> kinds</li></ul><ol><li>First</li><li>Second</li></ol>"
      "<pre><code>rate = k * c\nreturn rate</code></pre><blockquote><p>Quoted text, with a comma, and more words "
      "to read.</p></blockquote><p>An image: <img src=\"img/cell.png\" alt=\"a cell\"> and a break<br>after it, "
      "which goes on for a while so that this paragraph, like the first, scores as content.</p>"
      "<table><tr><th>Ion</th><th>Charge</th></tr><tr><td>Na</td><td>+1</td></tr></table></article></body></html>";
  auto article = read_article(page, "https://example.com/docs/cells/page.html");
  ASSERT_TRUE(article);
  EXPECT_EQ(article->title, "T");
  const std::string& md = article->markdown;
  EXPECT_NE(md.find("## Cell membranes"), std::string::npos) << md;  // h1 read as h2, as Readability does
  // The link is resolved against the page address: from /docs/cells/page.html, "../guide/ions?x=1"
  // climbs to /docs/ and keeps its query.
  EXPECT_NE(md.find("[the ion guide](https://example.com/docs/guide/ions?x=1)"), std::string::npos) << md;
  // The star inside the code span stays unescaped, since Markdown takes code literally.
  EXPECT_NE(md.find("**mind** the _gradient_, or `a*b`."), std::string::npos) << md;
  EXPECT_NE(md.find("## Parts\n\n- Lipids\n- Proteins, **many** kinds\n\n1. First\n2. Second"), std::string::npos) << md;
  EXPECT_NE(md.find("```\nrate = k * c\nreturn rate\n```"), std::string::npos) << md;
  EXPECT_NE(md.find("> Quoted text, with a comma"), std::string::npos) << md;
  EXPECT_NE(md.find("![a cell](https://example.com/docs/cells/img/cell.png)"), std::string::npos) << md;
  // Two spaces before the newline are Markdown's hard line break; without them the two lines would
  // flow together.
  EXPECT_NE(md.find("a break  \nafter it"), std::string::npos) << md;
  EXPECT_NE(md.find("| Ion | Charge |\n| --- | --- |\n| Na | +1 |"), std::string::npos) << md;
  // The navigation link stands outside the article and must not reach the Markdown.
  EXPECT_EQ(md.find("Home"), std::string::npos) << md;
}

TEST(ReadableContent, APageWithoutTextHasNoArticleAndDeepNestingIsBounded) {
  EXPECT_FALSE(read_article("<html><body><script>render()</script><div id=\"app\"></div></body></html>", "https://a/"));
  EXPECT_FALSE(read_article("", "https://a/"));
  // A million nested elements (quadratic work for the HTML parser, and deep recursion for a
  // tree walk): the page is read up to where the nesting gets absurd, and what came before stays.
  std::string deep = "<p>Text before the nesting, long enough to count as a paragraph of content, with a comma.</p>";
  // Each turn opens two elements and closes none, adding 8 bytes, so the page grows to about 8 MB.
  for (int i = 0; i < 1000000; ++i) deep += "<div><b>";
  deep += "Deep text.";
  auto article = read_article(deep, "https://a/");
  ASSERT_TRUE(article);
  EXPECT_NE(article->text.find("Text before the nesting"), std::string::npos);
  // Nesting under that bound is read whole; the tree past kReadableMaxDepth is flattened.
  std::string lists = "<p>Before the lists, long enough to count as a paragraph of content, with a comma.</p>";
  // A thousand turns nest 2000 elements, and the text at the innermost one must still come out.
  for (int i = 0; i < 1000; ++i) lists += "<ul><li>";
  lists += "Deep item text.";
  auto nested = read_article(lists, "https://a/");
  ASSERT_TRUE(nested);
  EXPECT_NE(nested->text.find("Deep item text."), std::string::npos);
}

}  // namespace
}  // namespace corvanel::tools::web
