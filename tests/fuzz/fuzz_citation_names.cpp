// Author texts as the scholarly indexes and the OpenStax listings give them, and the references
// made from them: parsing gives a trimmed, non-empty family and a trimmed, non-blank given name or
// none, and every style's reference is one line without stray blanks. Each line of the input is
// one author; the first line is also the title and the second the pages.
#include "fuzz/fuzz_check.h"
#include "base/unicode.h"
#include "tools/citation/format.h"
#include "tools/citation/names.h"

using namespace corvanel;
using namespace corvanel::tools::citation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = base::repair_utf8(fuzz::as_text(data, size));
  const std::vector<std::string_view> lines = fuzz::split_input(text, "\n");
  Source source;
  source.title = std::string(lines.empty() ? std::string_view() : lines[0]);
  if (lines.size() > 1) source.pages = std::string(lines[1]);
  for (std::string_view line : lines) {
    const auto name = parse_person_names(line);
    if (!name) continue;
    FUZZ_REQUIRE(!name->family.empty() && base::trim(name->family) == name->family);
    FUZZ_REQUIRE(!name->given || (!name->given->empty() && base::trim(*name->given) == *name->given));
    (void)given_initials(*name);
    source.authors.push_back(*name);
    source.editors.push_back(*name);
  }
  for (SourceKind kind : {SourceKind::article, SourceKind::chapter, SourceKind::edited_book, SourceKind::web_page,
                          SourceKind::textbook, SourceKind::classic}) {
    source.kind = kind;
    for (CitationStyle style : {CitationStyle::apa, CitationStyle::mla, CitationStyle::chicago}) {
      const std::string reference = format_citation(source, style);
      FUZZ_REQUIRE(reference.find('\n') == std::string::npos && reference.find("  ") == std::string::npos);
      FUZZ_REQUIRE(base::trim(reference) == reference);
    }
  }
  (void)normalize_page_range(source.pages.value_or(""));
  return 0;
}
