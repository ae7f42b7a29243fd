// The LaTeX import of a .tex attachment (with the other sources of its import, to include) on any
// text: one result per source, names and order kept, every .tex source ending in a line feed, the
// other sources unchanged, well-formed UTF-8 in gives well-formed UTF-8 out, and the Markdown
// stays within a fixed factor of what the sources and their include budget can bring in.
#include "base/unicode.h"
#include "fuzz/fuzz_check.h"
#include "notebook/latex/import.h"

using namespace corvanel;
namespace latex = notebook::latex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(text);
  const bool includes = text.find("\\input") != std::string_view::npos || text.find("\\include") != std::string_view::npos;
  // Pieces after the first are other files of the same import, under names an \input can reach
  // (a last part shared by two of them, a folder, a name that is not .tex).
  constexpr std::string_view kNames[] = {"main.tex", "chap1.tex", "ch/chap2.tex", "a/chap1.tex", "notes.md", "b.TEX"};
  std::vector<latex::LatexSource> sources;
  for (std::string_view piece : fuzz::split_input(text, "\n--file--\n")) {
    if (sources.size() == std::size(kNames)) break;
    sources.push_back({std::string(kNames[sources.size()]), std::string(piece)});
  }
  const std::vector<latex::LatexSource> converted = latex::import_latex_sources(sources);
  FUZZ_REQUIRE(converted.size() == sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    FUZZ_REQUIRE(converted[i].name == sources[i].name);
    if (!latex::is_tex_file_name(sources[i].name)) {
      FUZZ_REQUIRE(converted[i].text == sources[i].text);
      continue;
    }
    FUZZ_REQUIRE(converted[i].text.ends_with('\n'));
    if (valid) FUZZ_REQUIRE(base::is_valid_utf8(converted[i].text));
    // Markdown escapes, markers and a table's padding grow a text, but never beyond a factor of
    // the input (includes may bring in their budget): a quadratic blow-up is a fault.
    if (!includes) FUZZ_REQUIRE(converted[i].text.size() <= 64 * (size + 1024));
  }
  return 0;
}
