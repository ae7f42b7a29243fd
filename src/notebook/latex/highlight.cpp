#include "notebook/latex/highlight.h"

#include "base/unicode.h"
#include "notebook/closing_search.h"
#include "notebook/latex/blocks.h"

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

std::string protect_for_highlight(std::string_view latex) {
  // Groups and closing dollars are found as the converters find them: a backslash passes over
  // the character after it.
  ClosingSearch<char> search(latex);
  constexpr std::size_t npos = std::string_view::npos;
  std::string out;
  std::size_t i = 0;
  while (i < latex.size()) {
    const char c = latex[i];
    if (c == '$') {
      const bool display = i + 1 < latex.size() && latex[i + 1] == '$';
      const std::string_view delimiter = display ? "$$" : "$";
      const std::size_t close = search.find(delimiter, i + delimiter.size());
      if (close == std::string_view::npos) {
        out += latex.substr(i, delimiter.size());
        i += delimiter.size();
        continue;
      }
      const std::string_view math = latex.substr(i + delimiter.size(), close - i - delimiter.size());
      out += display ? "\\mbox{$\\displaystyle " : "\\mbox{$";
      out += math;
      out += "$}";
      i = close + delimiter.size();
      continue;
    }
    if (c == '\\' && i + 1 < latex.size() && (latex[i + 1] == '[' || latex[i + 1] == '(')) {
      const bool display = latex[i + 1] == '[';
      const std::size_t close = latex.find(display ? "\\]" : "\\)", i + 2);
      if (close != std::string_view::npos) {
        out += display ? "\\mbox{$\\displaystyle " : "\\mbox{$";
        out += latex.substr(i + 2, close - i - 2);
        out += "$}";
        i = close + 2;
        continue;
      }
      out += latex.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '\\' && i + 1 < latex.size() && is_letter_byte(latex[i + 1])) {
      std::size_t j = i + 1;
      while (j < latex.size() && is_letter_byte(latex[j])) ++j;
      const std::string_view name = latex.substr(i + 1, j - i - 1);
      const bool starred = j < latex.size() && latex[j] == '*';
      if (starred) ++j;
      const std::size_t groups_from = j;
      std::size_t groups = 0;
      bool only_brace_group = true;
      while (j < latex.size() && (latex[j] == '{' || latex[j] == '[')) {
        const std::size_t close = search.matching(j);
        if (close == npos) break;
        if (latex[j] != '{') only_brace_group = false;
        j = close + 1;
        ++groups;
      }
      if (groups == 1 && only_brace_group && std::ranges::find(kKeptTextCommands, name) != kKeptTextCommands.end()) {
        out += "\\";
        out += name;
        out += "{" + protect_for_highlight(latex.substr(groups_from + 1, j - groups_from - 2)) + "}";
      } else {
        out += "\\mbox{";
        out += latex.substr(i, j - i);
        out += "}";
      }
      i = j;
      continue;
    }
    if (c == '\\') {
      out += latex.substr(i, std::min<std::size_t>(2, latex.size() - i));
      i += 2;
      continue;
    }
    if (c == '{') {
      const std::size_t close = search.matching(i);
      if (close != npos) {
        out += "\\mbox{";
        out += latex.substr(i, close - i + 1);
        out += "}";
        i = close + 1;
        continue;
      }
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      // soul splits its argument byte by byte, which tears a UTF-8 character apart: boxed whole.
      std::size_t next = i;
      base::next_scalar(latex, next);
      out += "\\mbox{";
      out += latex.substr(i, next - i);
      out += "}";
      i = next;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string render_highlighted_latex(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item, std::string_view markdown) {
  const std::vector<HighlightSpan> pieces = item_highlight_pieces(spans, item);
  if (pieces.empty() && !holds_marks(markdown)) return markdown_blocks_to_latex(markdown);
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
  const std::string converted = markdown_blocks_to_latex(marked);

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
    out += "{\\sethlcolor{" + std::string(highlight_colour_name(colour)) + "}\\hl{" + protect_for_highlight(inner) + "}}";
    i = close + 3;
  }
  return out;
}

}  // namespace corvanel::notebook::latex
