/*
 * Builds a page as one string, with words drawn from a fixed list and joined into sentences, then
 * paragraphs, then HTML blocks. A single engine, seeded from the page's index, passes by reference
 * through the helpers, so adding, removing or reordering a draw changes the random text after it.
 * The same index and paragraph count give the same page.
 */
#include "support/html_pages.h"

#include <random>
#include <vector>

namespace corvanel::testing {

namespace {

// Words are picked by remainder of the list's size, so adding or moving an entry rewrites the
// generated pages. The entries outside ASCII put multi-byte UTF-8 into the text.
const std::vector<std::string>& page_words() {
  static const std::vector<std::string> words = {
      "cell",   "membrane", "energy",  "protein", "the",   "of",        "transport", "gradient", "ion",
      "channel", "caf\xC3\xA9", "na\xC3\xAFve", "structure", "signal", "water", "pressure", "across", "and",
      "which",  "model",    "result",  "because", "often", "molecule", "binding", "rate",     "\xE2\x80\x94"};
  return words;
}

std::string page_sentence(std::mt19937& random, int words, bool commas) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    const auto& list = page_words();
    std::string word = list[random() % list.size()];
    // Only the first byte is raised; the cast matters because toupper is undefined for a negative
    // char, which the dash's first byte can be.
    if (i == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    out += (i ? " " : "") + word;
    // No comma follows the first or last word, so a sentence cannot end in ",.". With commas off,
    // the test stops before drawing.
    if (commas && i > 0 && i + 1 < words && random() % 7 == 0) out += ",";
  }
  return out + ".";
}

// The space after the marker keeps it a word of its own; sentences run from 8 to 17 words.
std::string page_paragraph(std::mt19937& random, const std::string& marker, int sentences) {
  std::string out = marker;
  for (int i = 0; i < sentences; ++i) out += " " + page_sentence(random, 8 + static_cast<int>(random() % 10), true);
  return out;
}

}  // namespace

std::string generated_article_page(int index, int paragraphs) {
  // Unsigned arithmetic wraps instead of overflowing: index 0 seeds 17, index 1 seeds 7936.
  std::mt19937 random(static_cast<unsigned>(index) * 7919u + 17u);
  const int layout = index % 4;
  // The "x" keeps page and number apart: page 1 number 12 is "1x12", page 11 number 2 is "11x2".
  // "bp0x1" also begins "bp0x10", so compare whole words.
  auto bp = [index](int n) { return "bp" + std::to_string(index) + "x" + std::to_string(n); };
  auto art = [index](int n) { return "art" + std::to_string(index) + "x" + std::to_string(n); };

  std::string html = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Generated page " +
                     std::to_string(index) + "</title><style>body{font:16px serif}</style>"
                     "<script>window.analytics = {};</script></head><body>";
  html += "<header class=\"site-header\"><a href=\"/\">Home</a><nav class=\"menu\"><ul>";
  for (int i = 0; i < 6; ++i) html += "<li><a href=\"/section/" + std::to_string(i) + "\">Section " + std::to_string(i) + "</a></li>";
  html += "</ul></nav><p class=\"tagline\">" + bp(0) + " A site about everything.</p></header>";
  html += "<div class=\"cookie-banner popup\"><p>" + bp(1) + " We use cookies, as every site does, to remember you.</p>"
          "<button>Accept</button></div>";

  std::string article;
  article += "<h1>" + page_sentence(random, 6, false) + "</h1>";
  article += "<p class=\"byline\">By A. Writer</p>";
  for (int n = 0; n < paragraphs; ++n) {
    std::string text = page_paragraph(random, art(n), 3 + static_cast<int>(random() % 4));
    switch (layout) {
      case 0:
        article += "<p>" + text + "</p>";
        break;
      case 1:
        article += "<div class=\"para\"><p>" + text + "</p></div>";  // a div around each paragraph
        break;
      case 2:
        article += "<div>" + text + " <em>" + page_sentence(random, 5, false) + "</em></div>";  // bare text in divs
        break;
      default:
        article += "<p>" + text + " <a href=\"/ref/" + std::to_string(n) + "\">reference</a></p>";
        break;
    }
    // These extras carry no marker and depend on length: 3 paragraphs bring the heading and list,
    // but the quote needs 5 and the code 6.
    if (n == 2) {
      article += "<h2>" + page_sentence(random, 4, false) + "</h2><ul>";
      for (int i = 0; i < 3; ++i) article += "<li>" + page_sentence(random, 7, false) + "</li>";
      article += "</ul>";
    }
    if (n == 4) article += "<blockquote><p>" + page_sentence(random, 14, true) + "</p></blockquote>";
    if (n == 5) article += "<pre><code>rate = k * [A] * [B]\nreturn rate</code></pre>";
  }
  const char* wrapper = layout == 1 ? "<div id=\"content\" class=\"main-content\">" : "<article class=\"post\">";
  const char* wrapper_end = layout == 1 ? "</div>" : "</article>";

  html += "<div class=\"layout\"><main>";
  html += wrapper + article + wrapper_end;
  // Comments sit inside main beside the article, so taking all of main also takes their markers.
  html += "<div class=\"comments\"><h3>Comments</h3>";
  for (int i = 0; i < 3; ++i) {
    // Comments use numbers 10 to 12; an eleventh comment would reuse the sidebar's 20.
    html += "<div class=\"comment\"><p>" + page_paragraph(random, bp(10 + i), 2) + "</p></div>";
  }
  html += "</div></main><aside class=\"sidebar\"><h3>Related</h3><ul>";
  for (int i = 0; i < 8; ++i) {
    html += "<li><a href=\"/related/" + std::to_string(i) + "\">" + page_sentence(random, 5, false) + "</a></li>";
  }
  html += "</ul><p>" + bp(20) + " Subscribe to our newsletter for more.</p></aside></div>";
  html += "<footer class=\"site-footer\"><p>" + bp(30) + " Copyright, all rights reserved, contact us.</p>"
          "<a href=\"/privacy\">Privacy</a> <a href=\"/terms\">Terms</a></footer>";
  html += "<script>console.log('loaded');</script></body></html>";
  return html;
}

}  // namespace corvanel::testing
