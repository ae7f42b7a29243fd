#include "notebook/latex/import.h"

#include "notebook/latex/inline.h"

namespace corvanel::notebook::latex {
namespace {

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at).starts_with(prefix);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Replaces each occurrence of `command`, with an optional "(...)" and a "{...}" group right
// after it, by one space.
std::string strip_command_with_groups(std::string_view text, std::string_view command) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(command, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out += ' ';
    std::size_t i = found + command.size();
    if (i < text.size() && text[i] == '(') {
      const std::size_t close = text.find(')', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
    if (i < text.size() && text[i] == '{') {
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) {
          ++i;
          break;
        }
      }
    }
    at = i;
  }
  out.append(text.substr(at));
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos; at = found + from.size()) {
    out.append(text.substr(at, found - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::size_t skip_latex_space(std::string_view text, std::size_t position) {
  std::size_t i = position;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
    } else if (text[i] == '\n') {
      std::size_t next = i + 1;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
      if (next < text.size() && text[next] == '\n') return i;
      i = next;
    } else {
      break;
    }
  }
  return i;
}

OptionalArg read_optional_latex_arg(std::string_view text, std::size_t position) {
  const std::size_t open = skip_latex_space(text, position);
  if (open >= text.size() || text[open] != '[') return {std::nullopt, position};
  int brackets = 0;
  int braces = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (c == '[' && braces == 0) {
      ++brackets;
    } else if (c == ']' && braces == 0 && --brackets == 0) {
      return {text.substr(open + 1, i - open - 1), i + 1};
    }
  }
  return {std::nullopt, position};
}

std::vector<std::string_view> split_latex_top_level(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  int braces = 0;
  int environments = 0;
  bool in_math = false;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool top_level = braces == 0 && environments == 0 && !in_math;
    if (c == '$') {
      in_math = !in_math;
    } else if (c == '{') {
      ++braces;
    } else if (c == '}') {
      --braces;
    } else if (c == '&' && separator == "&" && top_level) {
      pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = i + 1;
      braces = environments = 0;
      in_math = false;
    } else if (c == '\\') {
      if (starts_with_at(text, i, "\\begin{")) ++environments;
      if (starts_with_at(text, i, "\\end{")) --environments;
      const bool separator_here = braces == 0 && environments == 0 && !in_math && separator != "&" &&
                                  starts_with_at(text, i, separator);
      const std::size_t after = i + separator.size();
      const bool glued_to_letter = separator_here && is_ascii_letter(separator.back()) && after < text.size() &&
                                   is_ascii_letter(text[after]);
      if (separator_here && !glued_to_letter) {
        pieces.push_back(text.substr(piece_start, i - piece_start));
        piece_start = after;
        i = after;
        continue;
      }
      i += 2;
      continue;
    }
    ++i;
  }
  pieces.push_back(text.substr(std::min(piece_start, text.size())));
  return pieces;
}

std::string strip_table_rules(std::string_view cell) {
  std::string text(cell);
  for (std::string_view rule : {"\\hline", "\\toprule", "\\midrule", "\\bottomrule", "\\endhead", "\\endfirsthead",
                                "\\endfoot", "\\endlastfoot"}) {
    text = replace_all(text, rule, " ");
  }
  text = strip_command_with_groups(text, "\\cline");
  return strip_command_with_groups(text, "\\cmidrule");
}

bool is_tex_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((extension[i] | 0x20) != "tex"[i]) return false;
  }
  return true;
}

std::string convert_latex_fragment(std::string_view text, const LatexImportContext&, int) {
  return collapse_whitespace(text);
}

std::string latex_to_markdown(std::string_view, std::string_view text, const std::vector<LatexSource>&) {
  std::string markdown;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t blank = text.find("\n\n", start);
    const std::size_t length = blank == std::string_view::npos ? std::string_view::npos : blank - start;
    const std::string paragraph = collapse_whitespace(text.substr(start, length));
    if (!paragraph.empty()) {
      if (!markdown.empty()) markdown += "\n\n";
      markdown += paragraph;
    }
    if (blank == std::string_view::npos) break;
    start = blank + 2;
  }
  return markdown;
}

std::vector<LatexSource> import_latex_sources(const std::vector<LatexSource>& sources) {
  std::vector<LatexSource> converted = sources;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (is_tex_file_name(sources[i].name)) converted[i].text = latex_to_markdown(sources[i].name, sources[i].text, sources);
  }
  return converted;
}

}  // namespace corvanel::notebook::latex
