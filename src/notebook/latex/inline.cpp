#include "notebook/latex/inline.h"

#include "base/unicode.h"

namespace corvanel::notebook::latex {

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : base::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string latex_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : base::decode_utf8(text)) {
    switch (c) {
      case '#': case '$': case '%': case '&': case '_': case '{': case '}':
        out += '\\';
        out += static_cast<char>(c);
        break;
      case '\\': out += "\\textbackslash{}"; break;
      case '^': out += "\\textasciicircum{}"; break;
      case '~': out += "\\textasciitilde{}"; break;
      case '<': case '>': case '|':
        out += "\\ensuremath{";
        out += static_cast<char>(c);
        out += '}';
        break;
      case 0x00A0: out += '~'; break;
      case 0x00B0: out += "\\textdegree{}"; break;
      case 0x00C5: case 0x212B: out += "\\AA{}"; break;
      case 0x2212: out += "\\ensuremath{-}"; break;
      default: base::append_utf8(out, c); break;
    }
  }
  return out;
}

std::string inline_markdown_to_latex(std::string_view text) { return latex_escape_text(text); }

std::string latex_escaped_text(std::string_view text) {
  return "``" + latex_escape_text(collapse_whitespace(text)) + "''";
}

void flush_latex_text(std::string& pending, std::string& output) {
  if (pending.empty()) return;
  output += latex_escape_text(pending);
  pending.clear();
}

void latex_paragraph_lines(std::vector<std::string>& lines, std::vector<std::string>& paragraphs) {
  if (lines.empty()) return;
  std::string paragraph;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    const bool hard_break = !last && (line.ends_with("  ") || line.ends_with('\\'));
    if (hard_break && line.ends_with('\\') && !line.ends_with("\\\\")) line.remove_suffix(1);
    if (i > 0) paragraph += '\n';
    paragraph += inline_markdown_to_latex(base::trim(line));
    if (hard_break) paragraph += " \\\\";
  }
  paragraphs.push_back(std::move(paragraph));
  lines.clear();
}

}  // namespace corvanel::notebook::latex
