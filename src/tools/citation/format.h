#pragma once
// One line of reference text for a `Source` in the learner's citation style, with Markdown
// emphasis for italics. Besides the whole-citation entry points only the stored form of a page
// range is offered; the other pieces (sentences, links, printed ranges) are the formatters' own,
// and the name forms are in names.h.
#include "tools/citation/source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::citation {

// The setting `agent.citationStyle` holds the key: "apa" (the default), "mla" or "chicago".
enum class CitationStyle : std::uint8_t { apa = 0, mla = 1, chicago = 2 };

// The style of a key, exact and lower case; none for any other text.
std::optional<CitationStyle> parse_citation_style(std::string_view key);

// The reference text on one line: runs of white space become single blanks.
std::string format_citation(const Source& source, CitationStyle style);
// The same, followed by " Licensed under <name> (<address>)." when the source has a licence
// whose trimmed name is not empty; the address is left out when blank or equal to the name.
std::string format_citation_with_license(const Source& source, CitationStyle style);

// A page range as it is stored: "321-28" → "321–328" (start, en dash, the end with all its
// digits); a text that is not an ascending range of plain page numbers comes back unchanged.
std::string normalize_page_range(std::string_view text);

}  // namespace corvanel::tools::citation
