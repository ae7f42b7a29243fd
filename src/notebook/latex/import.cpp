/*
 * Turns LaTeX sources into Markdown. `latex_to_markdown` unifies line ends, strips comments, cuts
 * out the document body and splices included files into it; only then are heading levels measured
 * and the text converted. The converters write to a shared `MarkdownBuilder`, where inline text
 * gathers in `pending` and finished blocks in `blocks`, and the blocks are joined by blank lines
 * at the end. `LatexIncludes` keeps the sources already read and one byte budget, so several texts
 * expanded through the same object share both. Environments nest through `convert_latex_text`,
 * with `depth` raised by one at each level.
 */
#include "notebook/latex/import.h"

#include "base/async/cancel.h"
#include "base/unicode.h"
#include "notebook/latex/import_steps.h"

#include <algorithm>
#include <array>

namespace corvanel::notebook::latex {
namespace {

// ASCII only and free of the locale, unlike `std::isalpha`: a digit, "*", "@" or a UTF-8 byte ends
// a command's name.
bool is_import_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  // `substr` throws when `at` is past the end, so the bound is tested first; `at` equal to the
  // size gives an empty rest.
  return at <= text.size() && text.substr(at).starts_with(prefix);
}

// The first `command` in `text` from `from` on that is not followed by an ASCII letter.
std::size_t find_command(std::string_view text, std::string_view command, std::size_t from = 0) {
  for (std::size_t at = text.find(command, from); at != std::string_view::npos; at = text.find(command, at + 1)) {
    const std::size_t after = at + command.size();
    // A command that ends the text counts. A longer name does not: looking for "\title" passes
    // over "\titlepage" and goes on one byte later.
    if (after >= text.size() || !is_import_letter(text[after])) return at;
  }
  return std::string_view::npos;
}

// "alltt" too: commands work there, but "%" is a typed character.
constexpr std::array<std::string_view, 7> kVerbatimLike = {"verbatim", "verbatim*", "lstlisting", "minted",
                                                           "Verbatim", "comment",   "alltt"};
// The order is the level: `shallowest_section` returns an index into this table, and
// `convert_latex_heading` measures its own level against that index.
constexpr std::array<std::string_view, 7> kSectioning = {"part", "chapter", "section", "subsection",
                                                         "subsubsection", "paragraph", "subparagraph"};

// Both "\r\n" and a lone "\r" become one "\n". Later steps split at "\n" alone, so a text with
// other line ends would look like a single line.
std::string unify_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a pair; otherwise each "\r\n" would give two line ends, which reads as a
      // paragraph break.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An included file's "\r\n" as "\n"; a lone "\r" stays.
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Where a "%" starts the line's comment, past "\%" and "\verb|...|".
std::size_t comment_start(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\\') {
      // "\verbatim" and other longer names are not "\verb", so a letter right after it rules the
      // match out.
      if (starts_with_at(line, i, "\\verb") && !(i + 5 < line.size() && is_import_letter(line[i + 5]))) {
        std::size_t delimiter = i + 5;
        if (delimiter < line.size() && line[delimiter] == '*') ++delimiter;
        if (delimiter < line.size()) {
          // The delimiter is whatever character follows "\verb" or "\verb*". In "\verb|50%| %
          // note" it stands at 5 and closes at 9, so the scan resumes at 10 and returns 11, the
          // second "%".
          const std::size_t close = line.find(line[delimiter], delimiter + 1);
          if (close != std::string_view::npos) {
            i = close + 1;
            continue;
          }
        }
      }
      // Steps over the backslash and the character it escapes: "\%" is no comment, while in "\\%"
      // the two backslashes go together and the "%" does start one. An unclosed "\verb" comes here
      // too.
      i += 2;
      continue;
    }
    if (line[i] == '%') return i;
    ++i;
  }
  return std::string_view::npos;
}

// Splits at "/" only, so it expects a path that went through `normalize_latex_path`, which turns
// backslashes into slashes.
std::string_view last_path_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A short title in brackets is passed over and the braced one is taken. No "\title", or one
// without a brace group after it, gives no title.
std::optional<std::string_view> preamble_title(std::string_view preamble) {
  const std::size_t at = find_command(preamble, "\\title");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t position = at + 6;
  const OptionalArg short_title = read_optional_latex_arg(preamble, position);
  if (short_title.content) position = short_title.end;
  position = skip_latex_space(preamble, position);
  if (position >= preamble.size() || preamble[position] != '{') return std::nullopt;
  return read_braced_group(preamble, position).content;
}

// Tries the levels from the outermost inwards, so the first one present is the shallowest. Starred
// forms count, since "*" is no letter to `find_command`.
int shallowest_section(std::string_view body) {
  for (std::size_t level = 0; level < kSectioning.size(); ++level) {
    if (find_command(body, "\\" + std::string(kSectioning[level])) != std::string_view::npos) {
      return static_cast<int>(level);
    }
  }
  // With no sectioning command at all, the index of "section" serves as the top level.
  return 2;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// A fenced code block of the lines: fenced by "~~~~" when they hold three backticks.
std::string fence_block(std::string_view content) {
  const std::string_view fence = content.find("```") == std::string_view::npos ? "```" : "~~~~";
  std::string block(fence);
  block += '\n';
  block += content;
  block += '\n';
  block += fence;
  return block;
}

// `body` begins right after "\begin{...}", so the options in brackets, and for minted the language
// group, come before the code and are dropped.
std::string fenced_code(std::string_view body, std::string_view name) {
  const OptionalArg options = read_optional_latex_arg(body, 0);
  std::size_t start = options.content ? options.end : 0;
  if (name == "minted") {
    const std::size_t language = skip_latex_space(body, start);
    if (language < body.size() && body[language] == '{') start = read_braced_group(body, language).end;
  }
  std::string_view content = body.substr(start);
  // Only the line end after the "\begin" line goes, so the indentation of the first code line
  // stays.
  if (content.starts_with('\n')) content.remove_prefix(1);
  return fence_block(base::trim_end(content));
}

// What the export starts the rest of a fenced line with, where it goes on in a further line.
constexpr std::string_view kExportedCodeWrap = "\n{\\color{gray}\\ensuremath{\\hookrightarrow}}";

// "alltt": verbatim lines in which commands work. The export's fenced code is one, its
// backslashes and braces written as "\textbackslash{}", "\{" and "\}" and a line too wide for
// the page gone on after an arrow; read back, the lines are as typed (a tab as the spaces to its
// stop).
std::string alltt_code(std::string_view body) {
  // One line end is taken off each side, not all trailing blanks as in `fenced_code`: empty lines
  // inside the block's edges are part of the code.
  if (body.starts_with('\n')) body.remove_prefix(1);
  if (body.ends_with('\n')) body.remove_suffix(1);
  std::string joined;
  std::size_t copied = 0;
  // Cuts out each wrap so that the two halves of a line meet again: "ab", the wrap and "cd" give
  // "abcd". This comes before `latex_code_text`, while the wrap still has the exact bytes searched
  // for.
  for (std::size_t at = body.find(kExportedCodeWrap); at != std::string_view::npos; at = body.find(kExportedCodeWrap, copied)) {
    joined.append(body.substr(copied, at - copied));
    copied = at + kExportedCodeWrap.size();
  }
  joined.append(body.substr(copied));
  return fence_block(latex_code_text(joined, true));
}

// The given name is written in both markers, so a caller can rename the environment. Arguments at
// the start of the body, such as the column count of alignat, stay in it; labels are dropped.
std::string kept_math_environment(std::string_view environment, std::string_view body) {
  return "$$\n\\begin{" + std::string(environment) + "}" + strip_latex_labels(body) + "\\end{" +
         std::string(environment) + "}\n$$";
}

void convert_block_quote(std::string_view body, const LatexImportContext& context, MarkdownBuilder& out, int depth) {
  MarkdownBuilder quoted;
  convert_latex_text(body, context, quoted, depth + 1);
  // The last paragraph may still be pending, and `blocks` is read next: without the flush it would
  // be missing from the quote.
  flush_paragraph(quoted);
  std::string block;
  for (const std::string& paragraph : quote_paragraphs(quoted.blocks)) {
    // A line with only ">" between two paragraphs keeps them in one quote; an empty line would end
    // it.
    if (!block.empty()) block += "\n>\n";
    block += paragraph;
  }
  push_block(out, std::move(block));
}

// Writes a bold label and then the body. A theorem with the note "Euler" starts with "**Theorem
// (Euler).** ", while a proof's note replaces the word "Proof" altogether.
void convert_theorem_like(std::string_view body, std::string_view base_name, const LatexImportContext& context,
                          MarkdownBuilder& out, int depth) {
  const OptionalArg note = read_optional_latex_arg(body, 0);
  std::string label = "**";
  if (base_name == "proof") {
    label += note.content ? convert_latex_fragment(*note.content, context, depth) : "Proof";
  } else {
    label += capitalize_first(base_name);
    if (note.content) label += " (" + convert_latex_fragment(*note.content, context, depth) + ")";
  }
  label += ".** ";
  flush_paragraph(out);
  // The label goes to `pending`, not to a block of its own, so the body's first words follow it in
  // the same paragraph. The flush before it keeps it apart from the text that precedes the
  // environment.
  out.pending += label;
  convert_latex_text(body.substr(note.content ? note.end : 0), context, out, depth + 1);
  flush_paragraph(out);
}

// Keeps the content of an environment that has no conversion of its own and drops only the wrapper
// with its arguments.
void convert_generic_environment(std::string_view body, std::string_view base_name, const LatexImportContext& context,
                                 MarkdownBuilder& out, int depth) {
  const OptionalArg options = read_optional_latex_arg(body, 0);
  std::size_t start = options.content ? options.end : 0;
  // How many brace groups are arguments, not text: wrapfigure takes a placement and a width, the
  // other three a width or a column count. Left in, "{r}{5cm}" would show up as text.
  const int groups = base_name == "wrapfigure" ? 2 : is_one_of(base_name, {"subfigure", "multicols", "minipage"}) ? 1 : 0;
  for (int i = 0; i < groups; ++i) {
    const std::size_t open = skip_latex_space(body, start);
    // A missing group ends the skipping, and what stands there is converted as content.
    if (open >= body.size() || body[open] != '{') break;
    start = read_braced_group(body, open).end;
  }
  flush_paragraph(out);
  convert_latex_text(body.substr(start), context, out, depth + 1);
  flush_paragraph(out);
}

// Chooses the conversion by name. Branches on `name` need the exact spelling; those on `base_name`
// take the starred form as well. Drawings, title pages and comments write nothing, and an unknown
// name falls through to `convert_generic_environment`.
void convert_environment_body(std::string_view name, std::string_view body, const LatexImportContext& context,
                              MarkdownBuilder& out, int depth) {
  // Strips trailing stars: "figure*" gives "figure". For an empty name, or one of stars alone,
  // `npos + 1` wraps to 0 and the base name is empty.
  const std::string_view base_name = name.substr(0, name.find_last_not_of('*') + 1);
  if (name == "math") {
    // The only math environment that stays inside the running paragraph; the others become blocks.
    out.pending += '$' + strip_latex_labels(body) + '$';
  } else if (is_one_of(name, {"displaymath", "equation", "equation*"})) {
    push_block(out, "$$\n" + strip_latex_labels(body) + "\n$$");
  } else if (is_one_of(name, {"align", "align*", "alignat", "alignat*", "aligned", "gather", "gather*", "gathered", "split"})) {
    // Passes `name` and not `base_name`, so "align*" keeps its star.
    push_block(out, kept_math_environment(name, body));
  } else if (is_one_of(name, {"verbatim", "verbatim*", "Verbatim", "lstlisting", "minted"})) {
    push_block(out, fenced_code(body, name));
  } else if (name == "alltt") {
    push_block(out, alltt_code(body));
  } else if (name == "comment") {
  } else if (base_name == "flalign") {
    // Written as aligned, which takes the same "&" and "\\" in its body.
    push_block(out, kept_math_environment("aligned", body));
  } else if (base_name == "multline") {
    push_block(out, kept_math_environment("gathered", body));
  } else if (base_name == "eqnarray") {
    // eqnarray has three columns, set right, centred and left, which an array with "rcl"
    // reproduces.
    push_block(out, "$$\n\\begin{array}{rcl}" + strip_latex_labels(body) + "\\end{array}\n$$");
  } else if (is_one_of(base_name, {"itemize", "enumerate", "description"})) {
    push_block(out, convert_item_lists(body, base_name, context, depth));
  } else if (is_one_of(base_name, {"tabu", "array", "tabular", "tabularx", "tabulary", "longtable"})) {
    push_block(out, convert_latex_tables(body, base_name, context, depth));
  } else if (is_one_of(base_name, {"quote", "verse", "quotation"})) {
    convert_block_quote(body, context, out, depth);
  } else if (is_one_of(base_name, {"theorem", "lemma", "proposition", "corollary", "definition", "example", "remark",
                                   "proof", "exercise", "problem", "note", "solution", "claim", "conjecture", "axiom",
                                   "notation", "abstract"})) {
    convert_theorem_like(body, base_name, context, out, depth);
  } else if (is_one_of(base_name, {"tikzpicture", "pgfpicture", "picture", "comment", "titlepage"})) {
  } else if (base_name == "thebibliography") {
    // The argument is a sample label that sets the width of the entry labels, not text to show, so
    // the conversion starts after it.
    const BracedArg widest = read_braced_arg(body, 0);
    push_block(out, "## References");
    convert_latex_text(body.substr(widest.end), context, out, depth + 1);
    flush_paragraph(out);
  } else {
    convert_generic_environment(body, base_name, context, out, depth);
  }
}

}  // namespace

bool is_tex_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 lowers an ASCII capital: "T" (0x54) becomes "t" (0x74). No other byte lands
    // on these letters, so "TeX" and "TEX" pass and nothing else slips in.
    if ((extension[i] | 0x20) != "tex"[i]) return false;
  }
  return true;
}

namespace {
// Held in a function's static, so it exists from its first use on. An empty function means no
// hook, which both importers test before they call it.
std::function<void()>& latex_import_hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void detail::set_latex_import_hook_for_testing(std::function<void()> hook) { latex_import_hook() = std::move(hook); }

std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources) {
  // Runs on the caller's thread before any source is converted; an exception it throws reaches the
  // caller.
  if (const auto& hook = latex_import_hook()) hook();
  return convert_tex_sources(sources, sources);
}

std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources, const base::CancelSignal& cancel) {
  if (const auto& hook = latex_import_hook()) hook();
  return convert_tex_sources(sources, sources, &cancel);
}

// Goes line by line through three states: ordinary lines lose their comments, lines of a comment
// environment are dropped, and verbatim lines are copied with every "%" kept. Lines must end in
// "\n", so callers convert "\r\n" first.
std::string strip_comment_environments(std::string_view text) {
  enum class State { ordinary, comment, verbatim };
  State state = State::ordinary;
  std::string end_marker;
  bool previous_cut = false;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t line_end = text.find('\n', start);
    const bool last = line_end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : line_end - start);
    if (state == State::comment) {
      // The whole line with the end marker is dropped, along with anything after the marker.
      if (line.find("\\end{comment}") != std::string_view::npos) state = State::ordinary;
    } else if (state == State::verbatim) {
      out += line;
      if (!last) out += '\n';
      if (line.find(end_marker) != std::string_view::npos) state = State::ordinary;
    } else {
      // TeX skips the line end after a comment and the blanks that start the next line, so "foo%
      // note" followed by "  bar" reads "foobar".
      if (previous_cut) line = base::trim_start(line);
      if (base::trim_start(line).starts_with("\\begin{comment}")) {
        previous_cut = false;
        // When the environment also ends on this line, only the line is dropped and the state
        // stays ordinary.
        if (line.find("\\end{comment}") == std::string_view::npos) state = State::comment;
      } else {
        const std::size_t comment = comment_start(line);
        const std::string_view kept = line.substr(0, comment);
        out += kept;
        // Looks only at what stands before the "%", so a commented "\begin{verbatim}" opens
        // nothing. "comment" is in the list for a "\begin{comment}" in mid-line: its lines are
        // copied here, and `convert_environment_body` discards them later.
        for (const std::string_view name : kVerbatimLike) {
          if (kept.find("\\begin{" + std::string(name) + "}") == std::string_view::npos) continue;
          std::string marker = "\\end{" + std::string(name) + "}";
          // An environment that ends on the line it began on needs no state of its own.
          if (kept.find(marker) == std::string_view::npos) {
            state = State::verbatim;
            end_marker = std::move(marker);
          }
          break;
        }
        previous_cut = comment != std::string_view::npos;
        // A line cut at "%" gives no line end. A line holding nothing but a comment thus vanishes,
        // where an empty line in its place would split the paragraph around it.
        if (!last && !previous_cut) out += '\n';
      }
    }
    if (last) break;
    start = line_end + 1;
  }
  return out;
}

// Both parts are views into `text`, which must outlive them; `included_body` also relies on this
// to work out the body's offset. Without "\begin{document}" the whole text is the body and there
// is no preamble.
LatexDocumentParts latex_document_body(std::string_view text) {
  constexpr std::string_view kBegin = "\\begin{document}";
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return {std::nullopt, text};
  std::string_view body = text.substr(begin + kBegin.size());
  // With no "\end{document}", `find` returns `npos` and the body runs to the end.
  body = body.substr(0, body.find("\\end{document}"));
  return {text.substr(0, begin), body};
}

// Brings source names and include arguments to one form so that they can be compared:
// "./ch\intro.tex" becomes "ch/intro.tex". Absolute paths, any ":" (a drive or a scheme), a NUL
// and any ".." part give nothing, even where ".." would stay inside the tree.
std::optional<std::string> normalize_latex_path(std::string_view path) {
  std::string text(base::trim(path));
  if (text.empty()) return std::nullopt;
  std::ranges::replace(text, '\\', '/');
  if (text.starts_with('/') || text.find(':') != std::string::npos || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Paths such as "." or "./" have no part left to name a file.
  if (out.empty()) return std::nullopt;
  return out;
}

LatexIncludes::LatexIncludes(const std::vector<LatexSource>& sources, std::size_t budget,
                             const base::CancelSignal* cancel)
    : sources_(sources), read_(sources.size()), budget_(budget), cancel_(cancel) {
  names_.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // A name that cannot be normalized still takes its place, because `names_`, `read_` and the
    // sources share one index.
    names_.push_back(normalize_latex_path(sources[i].name));
    if (!names_[i]) continue;
    // `try_emplace` leaves an existing entry alone, so of two sources with the same path the first
    // is found.
    by_name_.try_emplace(*names_[i], i);
    auto [last, fresh] = by_last_.try_emplace(std::string(last_path_part(*names_[i])), i);
    // A last name that occurs twice is marked ambiguous, not removed, so a third one cannot claim
    // it. With "a/x.tex" and "b/x.tex", a plain "x.tex" matches neither.
    if (!fresh) last->second.reset();
  }
}

// No signal means that the expansion cannot be cancelled.
bool LatexIncludes::cancelled() const { return cancel_ != nullptr && cancel_->is_cancelled(); }

// Copies the text between include commands and puts each included body, itself expanded, in the
// command's place. `stack` names the files now open, from the root text inwards.
std::string LatexIncludes::expand(std::string_view body, std::vector<std::string>& stack) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = body.find('\\', i)) != std::string_view::npos) {
    std::size_t command = 0;
    if (starts_with_at(body, i, "\\include")) command = 8;
    else if (starts_with_at(body, i, "\\input")) command = 6;
    const std::size_t after = i + command;
    // The letter test leaves "\includegraphics" and "\inputencoding" alone. A backslash just
    // before means that this one is the second half of a "\\" line break.
    if (command == 0 || (after < body.size() && is_import_letter(body[after])) || (i > 0 && body[i - 1] == '\\')) {
      ++i;
      continue;
    }
    std::size_t j = after;
    while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
    std::string_view argument;
    if (j < body.size() && body[j] == '{') {
      const std::size_t close = body.find('}', j + 1);
      if (close == std::string_view::npos) {
        // An unclosed brace takes the rest of the body with it, and the empty argument includes
        // nothing.
        j = body.size();
      } else {
        argument = body.substr(j + 1, close - j - 1);
        j = close + 1;
      }
    } else {
      // The form without braces, "\input intro", ends at white space, a backslash or a closing
      // brace.
      const std::size_t start = j;
      while (j < body.size() && body[j] != '\\' && body[j] != '}' &&
             !base::is_white_space(static_cast<unsigned char>(body[j]))) {
        ++j;
      }
      argument = body.substr(start, j - start);
    }
    out.append(body.substr(copied, i - copied));
    // The command is dropped whether or not a file is found for it, so an unresolved include
    // leaves no trace in the text.
    copied = j;
    i = j;
    // A cancelled run returns only what was expanded so far, so its result is not a whole text.
    if (cancelled()) return out;
    if (auto included = included_body(argument, stack)) {
      out += '\n';
      out += *included;
      out += '\n';
    }
  }
  out.append(body.substr(std::min(copied, body.size())));
  return out;
}

// Returns the expanded body, or nothing when the nesting is too deep, the path is unusable or
// unmatched, the file is already open, or the budget is too small.
std::optional<std::string> LatexIncludes::included_body(std::string_view argument, std::vector<std::string>& stack) {
  if (stack.size() > kMaxLatexIncludeStack) return std::nullopt;
  // A path built with a macro cannot be resolved. This must come before the normalizing, which
  // would turn the backslash into a "/".
  if (base::trim(argument).find('\\') != std::string_view::npos) return std::nullopt;
  auto target = normalize_latex_path(argument);
  if (!target) return std::nullopt;
  // Only the last part is searched for a dot: "v1.2/intro" becomes "v1.2/intro.tex".
  if (last_path_part(*target).find('.') == std::string_view::npos) *target += ".tex";
  const auto found = match(*target);
  if (!found) return std::nullopt;
  const std::string& name = *names_[*found];
  // A file that is still open would include itself without end. One that was closed again may be
  // included a second time.
  if (std::ranges::find(stack, name) != stack.end()) return std::nullopt;
  std::optional<Read>& read = read_[*found];
  if (!read) {
    // Read once for the whole import; the first include pays for the whole text, which the
    // reading goes through, and later ones only for the body they expand.
    const std::string& raw = sources_[*found].text;
    if (raw.size() > budget_) return std::nullopt;
    Read fresh{strip_comment_environments(crlf_to_lf(raw))};
    const std::string_view whole = fresh.text;
    const std::string_view body = latex_document_body(whole).body;
    // The body is kept as an offset, not a view: moving `fresh` into the table can move a short
    // string's bytes, and a view would then dangle.
    fresh.body_begin = static_cast<std::size_t>(body.data() - whole.data());
    fresh.body_size = body.size();
    // Charges what lies outside the body; the body itself is charged below. With 5000 left, a
    // 1000-byte file with a 700-byte body costs 300 and 700, leaving 4000, and a second include
    // costs 700 more. Stripping only removes bytes, so the subtraction cannot go below zero.
    budget_ -= raw.size() - body.size();
    read = std::move(fresh);
  }
  if (read->body_size > budget_) return std::nullopt;
  budget_ -= read->body_size;
  // `read` stays where it is while the body expands: the table is never resized.
  const std::string_view included = std::string_view(read->text).substr(read->body_begin, read->body_size);
  // The name is on the stack only while its body expands, so files included side by side do not
  // count as nested in each other.
  stack.push_back(name);
  std::string expanded = expand(included, stack);
  stack.pop_back();
  return expanded;
}

// An exact path wins; otherwise the last part alone decides, so "\input{sections/intro}" finds a
// source named "intro.tex". An ambiguous last part gives nothing.
std::optional<std::size_t> LatexIncludes::match(const std::string& target) const {
  if (const auto exact = by_name_.find(target); exact != by_name_.end()) return exact->second;
  const auto last = by_last_.find(std::string(last_path_part(target)));
  if (last == by_last_.end()) return std::nullopt;
  return last->second;
}

std::string expand_latex_inputs(std::string_view body, const std::vector<LatexSource>& sources,
                                std::vector<std::string>& stack, std::size_t& budget) {
  LatexIncludes includes(sources, budget);
  std::string expanded = includes.expand(body, stack);
  // Hands back what is left, so a caller can spread one budget over several calls. The files read
  // are forgotten in between, and each call pays for them in full again.
  budget = includes.budget();
  return expanded;
}

std::string latex_to_markdown(std::string_view name, std::string_view text, const std::vector<LatexSource>& sources) {
  LatexIncludes includes(sources);
  return latex_to_markdown(name, text, includes);
}

std::string latex_to_markdown(std::string_view name, std::string_view text, LatexIncludes& includes) {
  // Line ends come first, as the stripping works by "\n"; the stripping comes before the body is
  // cut, so a commented "\begin{document}" is not taken for the real one. `parts` and `title`
  // refer to this string, which must live until the end.
  const std::string uncommented = strip_comment_environments(unify_line_endings(text));
  const LatexDocumentParts parts = latex_document_body(uncommented);
  // The text's own name opens the stack, normalized like the source names, so a file that includes
  // itself is skipped.
  std::vector<std::string> stack = {normalize_latex_path(name).value_or(std::string(name))};
  const std::string body = includes.expand(parts.body, stack);
  const std::optional<std::string_view> title = parts.preamble ? preamble_title(*parts.preamble) : std::nullopt;
  // Measured after the includes are expanded, so a chapter in an included file counts towards the
  // top level.
  const LatexImportContext context{shallowest_section(body), title.has_value(), includes.cancel()};
  MarkdownBuilder out;
  if (title) {
    const std::string heading = convert_latex_fragment(*title, context, 0);
    // An empty title writes no heading, yet `has_title` is still set and the sections still move
    // one level down.
    if (!heading.empty()) push_block(out, "# " + heading);
  }
  convert_latex_text(body, context, out, 0);
  flush_paragraph(out);
  std::string markdown;
  for (const std::string& block : out.blocks) {
    if (!markdown.empty()) markdown += "\n\n";
    markdown += block;
  }
  markdown += '\n';
  return markdown;
}

// Reads the name after "\begin", finds the matching end and converts what lies between. Returns
// where reading goes on; without a name group that is `position` itself, with nothing written.
std::size_t convert_latex_environments(std::string_view text, std::size_t position, const LatexImportContext& context,
                                       MarkdownBuilder& out, int depth) {
  const std::size_t open = skip_latex_space(text, position);
  if (open >= text.size() || text[open] != '{') return position;
  const BracedArg group = read_braced_group(text, open);
  const std::string_view name = base::trim(group.content);
  const std::string begin_marker = "\\begin{" + std::string(name) + "}";
  const std::string end_marker = "\\end{" + std::string(name) + "}";
  // The matching end among the environment's own begins and ends; each marker's next place is
  // looked up again only once passed.
  std::size_t level = 1;
  std::size_t at = group.end;
  std::size_t next_begin = text.find(begin_marker, at);
  std::size_t next_end = text.find(end_marker, at);
  std::string_view body = text.substr(group.end);
  // Without a matching end, the environment takes the rest of the text.
  std::size_t resume = text.size();
  while (next_end != std::string_view::npos) {
    // `npos` is the largest value, so once no begin is left this test fails by itself. For a quote
    // within a quote the level goes 1, 2, 1, 0, and the outer body holds the inner one whole.
    if (next_begin < next_end) {
      ++level;
      at = next_begin + begin_marker.size();
      next_begin = text.find(begin_marker, at);
      continue;
    }
    if (--level == 0) {
      body = text.substr(group.end, next_end - group.end);
      resume = next_end + end_marker.size();
      break;
    }
    at = next_end + end_marker.size();
    if (next_begin < at) next_begin = text.find(begin_marker, at);
    next_end = text.find(end_marker, at);
  }
  convert_environment_body(name, body, context, out, depth);
  return resume;
}

std::size_t convert_latex_heading(std::string_view text, std::size_t position, int level,
                                  const LatexImportContext& context, MarkdownBuilder& out, int depth) {
  const OptionalArg short_title = read_optional_latex_arg(text, position);
  if (short_title.content) position = short_title.end;
  const std::size_t open = skip_latex_space(text, position);
  if (open >= text.size() || text[open] != '{') return position;
  const BracedArg group = read_braced_group(text, open);
  // The title takes level one when there is one. With sections on top (2) and a title, a
  // subsection (3) gets 1 + 1 + 1 = 3 hashes. Markdown has six levels, so deeper ones share the
  // sixth.
  const int hashes = std::min(6, std::max(0, level - context.top_level) + (context.has_title ? 1 : 0) + 1);
  push_block(out, std::string(static_cast<std::size_t>(hashes), '#') + " " + convert_latex_fragment(group.content, context, depth));
  return group.end;
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t next = 0;
  // Steps over one whole character, so a first letter of several UTF-8 bytes is not cut in half.
  base::next_scalar(text, next);
  return base::to_upper(text.substr(0, next)) + std::string(text.substr(next));
}

std::string strip_latex_labels(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = find_command(text, "\\label"); at != std::string_view::npos;
       at = find_command(text, "\\label", copied)) {
    out.append(text.substr(copied, at - copied));
    const std::size_t open = skip_latex_space(text, at + 6);
    // Drops the command with its group, or the six bytes of "\label" alone when no group follows:
    // "x=1 \label{eq:a}" becomes "x=1" after the trim.
    copied = open < text.size() && text[open] == '{' ? read_braced_group(text, open).end : at + 6;
  }
  out.append(text.substr(copied));
  return std::string(base::trim(out));
}

}  // namespace corvanel::notebook::latex
