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
#include <unordered_map>
#include <vector>

namespace corvanel::base {
class CancelSignal;
}  // namespace corvanel::base

namespace corvanel::notebook::latex {

// One imported source: its file name (or relative path, as uploaded) and its content.
struct LatexSource {
  std::string name;
  std::string text;
};

// The bytes of included text one import may process, all its documents together: an "\input"
// that would pass it is dropped like one that names no source, so that a file named many times on
// many levels, or by many documents, cannot multiply the import. What is charged is what is
// processed: a source's whole text the first time it is included (its comments and preamble are
// read too), its body each time.
inline constexpr std::size_t kLatexInputBudgetBytes = 16u << 20;
// How many sources may be open inside one another, the document included.
inline constexpr std::size_t kMaxLatexIncludeStack = 8;

// True when the part after the last "." is "tex" in any letter case ("a.tex", ".TEX").
bool is_tex_file_name(std::string_view name);

// What the includes of one import share: the sources as an include finds them (by normalised
// name, else by a last part that no other source has), each included source read once (line
// ends, comments, body), the byte budget left, and the import's stop signal, if any. Holds a
// reference to the sources.
class LatexIncludes {
 public:
  explicit LatexIncludes(const std::vector<LatexSource>& sources, std::size_t budget = kLatexInputBudgetBytes,
                         const base::CancelSignal* cancel = nullptr);

  // The body with its includes expanded (expand_latex_inputs); `stack` as there.
  std::string expand(std::string_view body, std::vector<std::string>& stack);
  std::size_t budget() const { return budget_; }
  // Whether the import's signal has fired: the conversion then stops where it is.
  bool cancelled() const;
  const base::CancelSignal* cancel() const { return cancel_; }

 private:
  struct Read {
    std::string text;  // comments removed
    std::size_t body_begin = 0;
    std::size_t body_size = 0;
  };
  std::optional<std::string> included_body(std::string_view argument, std::vector<std::string>& stack);
  std::optional<std::size_t> match(const std::string& target) const;

  const std::vector<LatexSource>& sources_;
  std::vector<std::optional<std::string>> names_;
  std::unordered_map<std::string, std::size_t> by_name_;                // the first source of each name
  std::unordered_map<std::string, std::optional<std::size_t>> by_last_;  // none: two or more share it
  std::vector<std::optional<Read>> read_;
  std::size_t budget_;
  const base::CancelSignal* cancel_;
};

// The sources of one import, each LaTeX source's text replaced by its Markdown; names, order and
// every other source unchanged. Includes are looked up among the texts as handed in; the
// documents share one include budget, taken in their order, and each included source is read
// once. Its length is the upload's: callers run it on the long blocking pool and give it their
// call's signal; once that fires the conversion stops at its next check and what it returns is
// cut short (the caller drops it).
std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources);
std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources, const base::CancelSignal& cancel);

// The document's Markdown: its blocks joined by blank lines, with a final line feed. Its
// includes take from `includes` (the import's; includes of its own when not given).
std::string latex_to_markdown(std::string_view name, std::string_view text, const std::vector<LatexSource>& sources);
std::string latex_to_markdown(std::string_view name, std::string_view text, LatexIncludes& includes);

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
// of the sources open, outermost first; `budget` the bytes still allowed, left as it is after.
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
