#pragma once
// A book's table of contents (`openstax_toc`): the chapters of its collection file with their
// module ids, a source line and the book's citation in the learner's style.
#include "tools/citation/format.h"
#include "tools/openstax/book_id.h"
#include "tools/openstax/default_book.h"
#include "tools/openstax/reader.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {

struct TocChapter {
  std::string title;                    // or "(untitled chapter)", or "(all sections)"
  std::vector<std::string> module_ids;  // m + digits, in document order, repeats kept

  bool operator==(const TocChapter&) const = default;
};

// One line per innermost subcollection that holds modules, in the order they close; without
// any subcollection, the loose modules as "(all sections)". Never fails.
std::vector<TocChapter> parse_collection_toc(std::string_view xml);

// The collection file of a book: from the bundle list when the repository has one, else from
// the repository's collections folder on the API. The error texts are the tool's.
boost::asio::awaitable<std::expected<std::string, std::string>> locate_collection_file(const OpenStaxReader& reader,
                                                                                      BookId book);

// "APA 7", "MLA 9", "Chicago 17"; and the settings keys "apa", "mla", "chicago".
std::string_view citation_style_label(citation::CitationStyle style);
std::string_view citation_style_key(citation::CitationStyle style);
// "Cite as (LABEL): CITATION".
std::string cite_as_line(citation::CitationStyle style, std::string_view citation);

ToolHandle new_openstax_toc_tool(DefaultBook book, std::shared_ptr<const OpenStaxReader> reader,
                                 citation::CitationStyle style);

}  // namespace corvanel::tools::openstax
