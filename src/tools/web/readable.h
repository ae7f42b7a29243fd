#pragma once
// Readable content of a web page: the HTML is parsed as a browser would (gumbo), the main
// content found by Readability's scoring (paragraphs score their ancestors by length and
// commas, link-heavy and boilerplate-named blocks lose, the best block and its worthy
// siblings form the article, cleaned of forms, asides and link lists), and the article
// written as Markdown for a model to read.
//
//   auto markdown = page_markdown(html, "https://example.com/post");
//   if (!markdown) ...  // nothing readable: no text, or a page built by scripts
//
// Bounded: the caller caps the page (web_fetch at 5 MB); elements nested deeper than
// kReadableMaxDepth are read as if they were children of the deepest kept one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::web {

inline constexpr std::size_t kReadableMaxDepth = 200;

struct ReadableArticle {
  std::string title;     // the page's <title>, trimmed; may be empty
  std::string text;      // the article's text, white space runs joined by one space
  std::string markdown;  // the article as Markdown, trimmed
};

// The article of `html`, links and images resolved against `page_url`; nothing when the page
// has no readable content at all.
std::optional<ReadableArticle> read_article(std::string_view html, std::string_view page_url);

// The article as Markdown (read_article's `markdown`).
std::optional<std::string> page_markdown(std::string_view html, std::string_view page_url);

}  // namespace corvanel::tools::web
