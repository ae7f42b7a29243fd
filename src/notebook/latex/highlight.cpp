#include "notebook/latex/highlight.h"

#include "base/unicode.h"
#include "notebook/closing_search.h"
#include "notebook/latex/blocks.h"
#include "notebook/latex/guard.h"

#include <array>

namespace corvanel::notebook::latex {
namespace {

constexpr char32_t kCloseMark = 0xE000;
constexpr char32_t kFirstOpenMark = 0xE001;
// The marks' UTF-8 bytes: EE 80 80 to EE 80 83.
constexpr std::string_view kMarkLead = "\xEE\x80";

bool is_mark_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text.substr(i, 2) == kMarkLead && static_cast<unsigned char>(text[i + 2]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x83;
}
int mark_value(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i + 2]) - 0x80; }

bool holds_marks(std::string_view text) {
  for (std::size_t at = text.find(kMarkLead); at != std::string_view::npos; at = text.find(kMarkLead, at + 1)) {
    if (is_mark_at(text, at)) return true;
  }
  return false;
}

bool is_letter_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::array<std::string_view, 11> kKeptTextCommands = {"textnormal", "textbf", "textit", "textmd", "textrm", "textsc",
                                                                "textsf",     "textsl", "texttt", "textup", "emph"};

}  // namespace

std::string_view highlight_colour_name(HighlightColor color) {
  switch (color) {
    case HighlightColor::key: return "cvhlkey";
    case HighlightColor::exam: return "cvhlexam";
    case HighlightColor::confusing: return "cvhlconfusing";
  }
  return "cvhlkey";
}

namespace {

// One piece of LaTeX as the highlight reads it. Groups and closing dollars are found as TeX
// finds them in what the converters wrote: a backslash passes over the character after it, and
// a formula's end is never inside one of its groups (the "$" of a formula in its \text{...}).
enum class ItemKind {
  display_math,  // "$$...$$" or "\[...\]"
  inline_math,   // "$...$" or "\(...\)"
  text_command,  // one of kKeptTextCommands with exactly one brace group
  command,       // any other control word with its "*" and the groups after it
  group,         // "{...}"
  wide_char,     // one character outside ASCII
  other,         // a control symbol, an unclosed opener or one character
};
struct Item {
  ItemKind kind;
  std::size_t end;          // just past the item
  std::string_view inner;   // the math, or a text command's argument
  std::string_view name;    // a command's name
};

class ItemReader {
 public:
  explicit ItemReader(std::string_view latex) : latex_(latex), search_(latex) {}

  Item read(std::size_t i) {
    constexpr std::size_t npos = std::string_view::npos;
    const char c = latex_[i];
    if (c == '$') {
      const bool display = i + 1 < latex_.size() && latex_[i + 1] == '$';
      const std::string_view delimiter = display ? "$$" : "$";
      const std::size_t close = search_.find_outside_groups(delimiter, i + delimiter.size());
      if (close == npos) return {ItemKind::other, i + delimiter.size(), {}, {}};
      return {display ? ItemKind::display_math : ItemKind::inline_math, close + delimiter.size(),
              latex_.substr(i + delimiter.size(), close - i - delimiter.size()), {}};
    }
    if (c == '\\' && i + 1 < latex_.size() && (latex_[i + 1] == '[' || latex_[i + 1] == '(')) {
      const bool display = latex_[i + 1] == '[';
      const std::size_t close = search_.find_outside_groups(display ? "\\]" : "\\)", i + 2);
      if (close == npos) return {ItemKind::other, i + 2, {}, {}};
      return {display ? ItemKind::display_math : ItemKind::inline_math, close + 2, latex_.substr(i + 2, close - i - 2), {}};
    }
    if (c == '\\' && i + 1 < latex_.size() && is_letter_byte(latex_[i + 1])) {
      std::size_t j = i + 1;
      while (j < latex_.size() && is_letter_byte(latex_[j])) ++j;
      const std::string_view name = latex_.substr(i + 1, j - i - 1);
      if (j < latex_.size() && latex_[j] == '*') ++j;
      const std::size_t groups_from = j;
      std::size_t groups = 0;
      bool only_brace_group = true;
      while (j < latex_.size() && (latex_[j] == '{' || latex_[j] == '[')) {
        const std::size_t close = search_.matching(j);
        if (close == npos) break;
        if (latex_[j] != '{') only_brace_group = false;
        j = close + 1;
        ++groups;
      }
      if (groups == 1 && only_brace_group && std::ranges::find(kKeptTextCommands, name) != kKeptTextCommands.end()) {
        return {ItemKind::text_command, j, latex_.substr(groups_from + 1, j - groups_from - 2), name};
      }
      return {ItemKind::command, j, {}, name};
    }
    if (c == '\\') return {ItemKind::other, std::min(i + 2, latex_.size()), {}, {}};
    if (c == '{') {
      const std::size_t close = search_.matching(i);
      if (close != npos) return {ItemKind::group, close + 1, {}, {}};
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t next = i;
      base::next_scalar(latex_, next);
      return {ItemKind::wide_char, next, {}, {}};
    }
    return {ItemKind::other, i + 1, {}, {}};
  }

 private:
  std::string_view latex_;
  ClosingSearch<char> search_;
};

// Whether the item cannot stand inside \hl and is set beside it. soul expands its argument
// before it reads it and redefines \\ while it typesets each word, which takes apart rows,
// \hline, \sideset or an mhchem arrow with a formula over it; so a formula, call or group that
// holds a control sequence of its own stands beside the highlight, and a display (which soul
// cannot hold, and whose \tag or split needs display mode) does too.
bool stands_beside(const Item& item, std::string_view text);

bool holds_beside(std::string_view latex) {
  ItemReader reader(latex);
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    if (stands_beside(item, latex.substr(i, item.end - i))) return true;
    i = item.end;
  }
  return false;
}

bool stands_beside(const Item& item, std::string_view text) {
  switch (item.kind) {
    case ItemKind::display_math: return true;
    case ItemKind::inline_math: return item.inner.find('\\') != std::string_view::npos;
    case ItemKind::text_command: return holds_beside(item.inner);
    case ItemKind::command: return text.find('\\', 1) != std::string_view::npos;
    case ItemKind::group: return text.find('\\') != std::string_view::npos;
    case ItemKind::wide_char:
    case ItemKind::other: return false;
  }
  return false;
}

// The LaTeX of one highlighted piece: what soul can read in \hl, each formula, call or group
// soul would take apart in a box of the highlight's colour beside it (a box soul never opens),
// a display beside it as written, and a text command around such an item split at it.
std::string highlighted_piece(std::string_view latex, std::string_view colour) {
  std::string out;
  std::string run;  // what goes to soul next
  const auto flush = [&] {
    if (run.empty()) return;
    out += "{\\sethlcolor{" + std::string(colour) + "}\\hl{" + protect_for_highlight(run) + "}}";
    run.clear();
  };
  ItemReader reader(latex);
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    const std::string_view text = latex.substr(i, item.end - i);
    i = item.end;
    if (!stands_beside(item, text)) {
      run += text;
      continue;
    }
    flush();
    switch (item.kind) {
      case ItemKind::display_math: out += text; break;
      case ItemKind::text_command:
        out += "\\" + std::string(item.name) + "{" + highlighted_piece(item.inner, colour) + "}";
        break;
      default: out += "{\\setlength{\\fboxsep}{0pt}\\colorbox{" + std::string(colour) + "}{" + std::string(text) + "}}"; break;
    }
  }
  flush();
  return out;
}

}  // namespace

std::string protect_for_highlight(std::string_view latex) {
  ItemReader reader(latex);
  std::string out;
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    const std::string_view text = latex.substr(i, item.end - i);
    i = item.end;
    switch (item.kind) {
      case ItemKind::display_math: out += "\\mbox{$\\displaystyle " + std::string(item.inner) + "$}"; break;
      case ItemKind::inline_math: out += "\\mbox{$" + std::string(item.inner) + "$}"; break;
      case ItemKind::text_command: out += "\\" + std::string(item.name) + "{" + protect_for_highlight(item.inner) + "}"; break;
      case ItemKind::command:
      case ItemKind::group:
      case ItemKind::wide_char:
        // soul splits its argument byte by byte, which tears a UTF-8 character apart: boxed
        // whole, like a command and its arguments.
        out += "\\mbox{" + std::string(text) + "}";
        break;
      case ItemKind::other: out += text; break;
    }
  }
  return out;
}

std::string render_highlighted_latex(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item, std::string_view markdown, LatexBudget* budget) {
  const std::vector<HighlightSpan> pieces = item_highlight_pieces(spans, item);
  if (pieces.empty() && !holds_marks(markdown)) return markdown_blocks_to_latex(markdown, LatexNesting{.budget = budget});
  std::string marked;
  marked.reserve(markdown.size() + 6 * pieces.size());
  std::size_t copied = 0;
  for (const HighlightSpan& piece : pieces) {
    marked.append(markdown, copied, piece.start - copied);
    base::append_utf8(marked, kFirstOpenMark + static_cast<char32_t>(piece.color));
    marked.append(markdown, piece.start, piece.end - piece.start);
    base::append_utf8(marked, kCloseMark);
    copied = piece.end;
  }
  marked.append(markdown, copied);
  // The text's formulas may stand in a highlight, which soul typesets several times over.
  const LatexBudget::Times highlighted(budget, LatexBudget::kHighlightTimes);
  const std::string converted = markdown_blocks_to_latex(marked, LatexNesting{.budget = budget});

  std::string out;
  out.reserve(converted.size());
  std::size_t i = 0;
  bool closes_ahead = true;  // false once a search for a closing mark reached the end
  while (i < converted.size()) {
    if (!is_mark_at(converted, i)) {
      out += converted[i++];
      continue;
    }
    const int value = mark_value(converted, i);
    i += 3;
    if (value == 0) continue;  // a closing mark that closes nothing
    std::size_t close = closes_ahead ? i : converted.size();
    while (close < converted.size() && !(is_mark_at(converted, close) && mark_value(converted, close) == 0)) ++close;
    if (close >= converted.size()) {
      closes_ahead = false;
      continue;  // no closing mark: the opening one is dropped
    }
    const auto colour = static_cast<HighlightColor>(value - 1);
    // Marks inside the piece (typed by the learner, or another piece's) are dropped with it.
    std::string inner;
    const std::string_view piece = std::string_view(converted).substr(i, close - i);
    for (std::size_t k = 0; k < piece.size();) {
      if (is_mark_at(piece, k)) {
        k += 3;
      } else {
        inner += piece[k++];
      }
    }
    out += highlighted_piece(inner, highlight_colour_name(colour));
    i = close + 3;
  }
  return out;
}

}  // namespace corvanel::notebook::latex
