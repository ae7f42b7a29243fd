#pragma once
// The LaTeX import: LaTeX sources of a notes import turned into Markdown notes. This is the
// document level: line endings, comments, the body and the title, the expansion of "\input"
// and "\include" against the other sources of the same import, headings and environments. The
// inline converter is notebook/latex/import_inline.h, lists and tables
// notebook/latex/import_steps.h. Pure: nothing is read from disk and nothing fails; any text
// gives some Markdown.
#include "notebook/latex/import_inline.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::notebook::latex {

// One imported source: its file name (or relative path, as uploaded) and its content.
struct LatexSource {
  std::string name;
  std::string text;
};

// The bytes of included text one import may take in, all its documents together: an "\input"
// that would pass it is dropped like one that names no source, so that a file named many times on
// many levels, or by many documents, cannot multiply the import.
inline constexpr std::size_t kLatexInputBudgetBytes = 16u << 20;
// How many sources may be open inside one another, the document included.
inline constexpr std::size_t kMaxLatexIncludeStack = 8;

// True when the part after the last "." is "tex" in any letter case ("a.tex", ".TEX").
bool is_tex_file_name(std::string_view name);

// The sources of one import, each LaTeX source's text replaced by its Markdown; names, order and
// every other source unchanged. Includes are looked up among the texts as handed in; the
// documents share one include budget, taken in their order. Its length is the upload's: callers
// run it on the long blocking pool.
std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources);

// The document's Markdown: its blocks joined by blank lines, with a final line feed. Its
// includes take from `budget` (a budget of its own when not given).
std::string latex_to_markdown(std::string_view name, std::string_view text, const std::vector<LatexSource>& sources);
std::string latex_to_markdown(std::string_view name, std::string_view text, const std::vector<LatexSource>& sources,
                              std::size_t& budget);

// The text without "%" comments (a comment also takes its line end and the next line's leading
// white space) and without whole-line comment environments; verbatim-like environments and
// "\verb" are left alone.
std::string strip_comment_environments(std::string_view text);

struct LatexDocumentParts {
  std::optional<std::string_view> preamble;  // before "\begin{document}", when there is one
  std::string_view body;
};
LatexDocumentParts latex_document_body(std::string_view text);

// "ch//./a.tex" -> "ch/a.tex"; none for blank, absolute, drive-letter, NUL and ".." paths.
std::optional<std::string> normalize_latex_path(std::string_view path);

// The body with each "\input"/"\include" replaced by the named source's body, expanded in turn;
// unresolvable, cyclic, too deep and over-budget ones vanish. `stack` holds the normalised names
// of the sources open, outermost first; `budget` the included bytes still allowed.
std::string expand_latex_inputs(std::string_view body, const std::vector<LatexSource>& sources,
                                std::vector<std::string>& stack, std::size_t& budget);

// One environment: `position` is just after the letters "\begin"; returns where conversion
// goes on (after its "\end", or the end of the text).
std::size_t convert_latex_environments(std::string_view text, std::size_t position, const LatexImportContext& context,
                                       MarkdownBuilder& out, int depth);

// A sectioning command of `level` (0 "\part" ... 6 "\subparagraph"): `position` is just after
// its name. Pushes the heading block and returns where conversion goes on.
std::size_t convert_latex_heading(std::string_view text, std::size_t position, int level,
                                  const LatexImportContext& context, MarkdownBuilder& out, int depth);

// The first character upper-cased (full mapping; it may become several), the rest unchanged.
std::string capitalize_first(std::string_view text);

// The text without "\label{...}" (a bare "\label" loses its six letters), trimmed.
std::string strip_latex_labels(std::string_view text);

namespace detail {
// Called at the start of every import_latex_sources (on the thread that converts); empty: none.
void set_latex_import_hook_for_testing(std::function<void()> hook);
}  // namespace detail

}  // namespace corvanel::notebook::latex
