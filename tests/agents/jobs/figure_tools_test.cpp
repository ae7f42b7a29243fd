/*
 * Pins the wording and schemas of the three SVG tools and the behaviour of near_line_hint, which
 * suggests lines for a text that was not found in a document. The hint takes a short probe from
 * the first non-blank line of the searched text, looks for it in the document and shows the lines
 * around the first match. An empty string means there is nothing to suggest.
 */
#include "agents/jobs/figure_tools.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

namespace corvanel::agents::jobs {
namespace {

TEST(FigureTools, ThreeDefinitionsInOrder) {
  const auto definitions = figure_tool_definitions();
  // A fatal assertion, since the checks below index the first three entries.
  ASSERT_EQ(definitions.size(), 3u);
  EXPECT_EQ(definitions[0].name, "write_svg");
  EXPECT_EQ(definitions[0].description,
            "Store the figure's full SVG document (a complete <svg> element). Overwrites any previous version.");
  // Schemas are compared as compact JSON text, so the order of the keys counts as well as their
  // values.
  EXPECT_EQ(base::encode_json_compact(definitions[0].input_schema),
            R"({"type":"object","properties":{"svg":{"type":"string","description":"The complete SVG document."}},"required":["svg"]})");
  EXPECT_EQ(definitions[1].name, "edit_svg");
  EXPECT_EQ(definitions[1].description,
            "Replace one exact occurrence of `find` with `replace` in the current SVG. The match must be unique — "
            "include enough surrounding context.");
  EXPECT_EQ(base::encode_json_compact(definitions[1].input_schema),
            R"({"type":"object","properties":{"find":{"type":"string"},"replace":{"type":"string"}},"required":["find","replace"]})");
  EXPECT_EQ(definitions[2].name, "render_svg");
  EXPECT_EQ(definitions[2].description,
            "Rasterize the current SVG; the rendered image comes back to you in the next message. LOOK at it before "
            "finishing.");
  EXPECT_EQ(base::encode_json_compact(definitions[2].input_schema),
            R"({"type":"object","properties":{},"required":[]})");
}

// Each line is unique through its number, so a hint shows exactly which lines were picked; ten
// lines are numbered 0 to 9.
std::string numbered_document(int lines) {
  std::string document;
  for (int i = 0; i < lines; ++i) document += "<line n=\"" + std::to_string(i) + "\"/>\n";
  return document;
}

// The hint as near_line_hint words it, around the given lines.
std::string hint(std::string_view lines) {
  std::string text = "\nNearby lines that might be what you meant:\n";
  text.append(lines);
  return text;
}

TEST(NearLineHint, ProbesWithTheFirstTwelveCharactersOfTheFirstNonBlankLine) {
  const std::string document =
      "<svg>\n  <g>\n    <text x=\"10\">Force</text>\n    <circle r=\"4\"/>\n  </g>\n</svg>\n";
  // A three-character group tag is too short to probe with.
  EXPECT_EQ(near_line_hint(document, "\n  <g>\n<text x=\"99\">"), "");
  // A five-character opening of a text element is probe enough.
  EXPECT_EQ(near_line_hint(document, "<text"),
            hint("<svg>\n  <g>\n    <text x=\"10\">Force</text>\n    <circle r=\"4\"/>\n  </g>"));
  // Of a 40-character line only the first 12 characters count, so a near miss later still finds it.
  EXPECT_EQ(near_line_hint(document, "   <circle r=\"4\" fill=\"none\" stroke=\"red\"/>\r\nmore"),
            hint("  <g>\n    <text x=\"10\">Force</text>\n    <circle r=\"4\"/>\n  </g>\n</svg>"));
  // Letter case matters.
  EXPECT_EQ(near_line_hint(document, "<TEXT x"), "");
  // With only blank lines there is no line to take a probe from, so the hint is empty.
  EXPECT_EQ(near_line_hint(document, "   \n\t\n"), "");
  // Long enough to probe with, but found nowhere in the document.
  EXPECT_EQ(near_line_hint(document, "<rect width"), "");
}

TEST(NearLineHint, ShowsUpToTwoLinesEitherSideClippedToTheDocument) {
  const std::string document = numbered_document(10);
  EXPECT_EQ(near_line_hint(document, "<line n=\"0\"/>"),
            hint("<line n=\"0\"/>\n<line n=\"1\"/>\n<line n=\"2\"/>"));
  EXPECT_EQ(near_line_hint(document, "<line n=\"9\"/>"),
            hint("<line n=\"7\"/>\n<line n=\"8\"/>\n<line n=\"9\"/>"));
  // Found in two places: the first wins.
  EXPECT_EQ(near_line_hint("aaaa\nxx\nbbbb\nyy\nzz\nbbbb", "bbbb"), hint("aaaa\nxx\nbbbb\nyy\nzz"));
}

}  // namespace
}  // namespace corvanel::agents::jobs
