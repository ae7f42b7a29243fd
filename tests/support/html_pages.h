#pragma once
// Generated web pages for the page reader's tests and benchmark: an article among the usual
// surroundings (header and navigation, a sidebar of related links, comments, a footer, a cookie
// banner), in several layouts. Every paragraph carries a marker word: "artNxM" in the article,
// "bpNxM" (boilerplate) elsewhere, so that a reader's choice can be checked marker by marker.
#include <cstddef>
#include <string>

namespace corvanel::testing {

// Page `index` (its layout and words follow from the index); about `paragraphs` article
// paragraphs.
std::string generated_article_page(int index, int paragraphs = 8);

}  // namespace corvanel::testing
