#include "tools/openstax/module.h"

#include <gtest/gtest.h>

namespace corvanel::tools::openstax {
namespace {

const std::string kCutNote = "\n\n[Text truncated at 12,000 characters — ask to read on if you need the rest.]";

std::string module_of(std::string title, std::string content) {
  return "<document xmlns:m=\"http://www.w3.org/1998/Math/MathML\">" + title + "<content>" + content +
         "</content></document>";
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ReadModule, TheTextIsCutAtTwelveThousandCharacters) {
  const std::string a11999(11999, 'a');
  EXPECT_EQ(read_module(module_of("", "<para>" + a11999 + "</para><para>second</para>")).text, a11999 + kCutNote);
  const std::string a12000(12000, 'a');
  EXPECT_EQ(read_module(module_of("", "<para>" + a12000 + "</para>")).text, a12000);  // exactly the limit: not cut
  // Letters outside ASCII are counted as characters and never split.
  const auto cut = read_module(module_of("", "<para>" + repeated("é", 13000) + "</para>")).text;
  EXPECT_EQ(cut, repeated("é", 12000) + kCutNote);
  // A display equation that does not fit is left out whole.
  const std::string a11990(11990, 'a');
  const auto atomic = read_module(module_of(
      "", "<para>" + a11990 + "</para><equation><m:math display=\"block\"><m:mi>x</m:mi><m:mo>=</m:mo><m:mn>12345</m:mn>"
                             "</m:math></equation>"));
  EXPECT_EQ(atomic.text, a11990 + kCutNote);
}

TEST(ReadModule, TitleAndFigureSources) {
  const auto untitled = read_module(module_of("", "<para>x</para>"));
  EXPECT_EQ(untitled.title, "(untitled section)");
  const auto marked = read_module(module_of("<title>The  Science\n of <emphasis>Life</emphasis> &amp; more</title>",
                                            "<image src=\"../../media/a.jpg\"/><image src=\"../../media/a.jpg\"/>"
                                            "<image src=\"x&amp;y.png\"/>"));
  EXPECT_EQ(marked.title, "The Science of Life & more");
  EXPECT_EQ(marked.figure_sources, (std::vector<std::string>{"../../media/a.jpg", "../../media/a.jpg", "x&amp;y.png"}));
  EXPECT_EQ(read_module("no markup at all").text, "");
}

TEST(ReadModule, DeeplyNestedContentDoesNotCrash) {
  const std::string deep = repeated("<section>", 100000) + "text" + repeated("</section>", 100000);
  const auto module = read_module(module_of("<title>Deep</title>", deep));
  EXPECT_EQ(module.title, "Deep");
}

}  // namespace
}  // namespace corvanel::tools::openstax
