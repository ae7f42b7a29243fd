/*
 * Removes from a finished prompt the sentences that name a known but unregistered tool. The work
 * goes down level by level, from sections to paragraphs to lines to sentences, and
 * names_missing_tool is asked at each of these levels but the paragraph, so that text without such
 * a name is passed on unchanged. On the way back up the kept pieces are joined with the separators
 * they were split at, and a unit with nothing left is dropped by its caller. The split pieces are
 * views into the prompt, while the kept lines and sections are strings of their own.
 */
#include "agents/prompts/tool_mentions.h"

#include "agents/prompts/sections.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace corvanel::agents::prompts {

namespace {

using MentionNames = std::span<const std::string_view>;
using MentionRegistered = std::span<const std::string>;

// Pieces of `text` between the separators, empty ones included.
std::vector<std::string_view> split_mention_text(std::string_view text, std::string_view separator) {
  // The separator must not be empty: find would return 0 each time and the loop would never end.
  // Because empty pieces are kept, joining the result with the same separator gives back the exact
  // text.
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.push_back(text);
  return pieces;
}

template <class Piece>
std::string join_mention_pieces(const std::vector<Piece>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

bool mention_opens_sentence(char c) { return (c >= 'A' && c <= 'Z') || c == '"' || c == '`' || c == '*'; }
bool mention_closes_sentence(char c) { return c == '"' || c == ')' || c == '*' || c == '\''; }

// The line's sentences, each with the space that follows it.
std::vector<std::string_view> mention_sentences(std::string_view line) {
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '.' && line[i] != '!' && line[i] != '?') continue;
    std::size_t end = i + 1;
    while (end < line.size() && mention_closes_sentence(line[end])) ++end;
    // A stop inside a number such as "3.5" has no space after it, and one before a lower-case word
    // fails the last test, so neither ends a sentence.
    if (end + 1 < line.size() && line[end] == ' ' && mention_opens_sentence(line[end + 1])) {
      sentences.push_back(line.substr(start, end + 1 - start));
      start = end + 1;
      // Resumes after the space, since the loop adds one to i. In "Stop. Go on." the stop is at 4
      // and the space at 5, so the first sentence is "Stop. " and the next starts at 6.
      i = end;
    }
  }
  sentences.push_back(line.substr(start));
  return sentences;
}

// The length of a line's list or quotation marker with its space ("- ", "  * ", "12. ", "> "),
// 0 when it has none.
std::size_t mention_marker_length(std::string_view line) {
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return 0;
  // The space is required, so a line that opens with bold asterisks has no marker. For "  * x" the
  // asterisk is at 2 and the result is 4.
  if ((line[at] == '-' || line[at] == '*' || line[at] == '>') && at + 1 < line.size() && line[at + 1] == ' ')
    return at + 2;
  const std::size_t digits_end = line.find_first_not_of("0123456789", at);
  if (digits_end != at && digits_end != std::string_view::npos && line.substr(digits_end).starts_with(". "))
    return digits_end + 2;
  return 0;
}

// The line without its sentences that name a missing tool; none when nothing of it is left.
std::optional<std::string> mention_filtered_line(std::string_view line, MentionNames known, MentionRegistered registered) {
  if (!names_missing_tool(line, known, registered)) return std::string(line);
  // The marker is set aside before the split. Otherwise "12. Use `x`." would split into "12. " and
  // "Use `x`.", and the bare number would stay behind as a sentence.
  const std::size_t marker = mention_marker_length(line);
  std::string body;
  for (std::string_view sentence : mention_sentences(line.substr(marker))) {
    if (!names_missing_tool(sentence, known, registered)) body += sentence;
  }
  while (!body.empty() && body.back() == ' ') body.pop_back();
  if (body.empty()) return std::nullopt;
  return std::string(line.substr(0, marker)) + body;
}

// "#" characters of a heading line ("## Checks" is 2), 0 for any other paragraph.
std::size_t mention_heading_level(std::string_view paragraph) {
  if (paragraph.find('\n') != std::string_view::npos) return 0;
  // A paragraph that is empty or made of "#" characters alone gives npos here and counts as no
  // heading.
  const std::size_t level = paragraph.find_first_not_of('#');
  if (level == 0 || level == std::string_view::npos || paragraph[level] != ' ') return 0;
  return level;
}

// A heading whose next paragraph is a heading of its own level or above, or that is last, has
// lost its body.
std::vector<std::string> mention_without_empty_headings(std::vector<std::string> paragraphs) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    const std::size_t level = mention_heading_level(paragraphs[i]);
    if (level > 0) {
      // The end of the section counts as a level 1 heading, so a heading in last place is dropped
      // whatever its level. Before "### Steps" the heading "## Checks" stays, as 3 is above 2;
      // before "# Sources" it goes.
      const std::size_t next = i + 1 < paragraphs.size() ? mention_heading_level(paragraphs[i + 1]) : 1;
      if (next > 0 && next <= level) continue;
    }
    kept.push_back(std::move(paragraphs[i]));
  }
  return kept;
}

// The section filtered paragraph by paragraph; none when only its heading, or nothing, is left.
std::optional<std::string> mention_filtered_section(std::string_view section, MentionNames known, MentionRegistered registered) {
  if (!names_missing_tool(section, known, registered)) return std::string(section);
  std::vector<std::string> paragraphs;
  // Lives outside the paragraph loop because a blank line inside a code block splits the block
  // into several paragraphs.
  bool in_fence = false;
  for (std::string_view paragraph : split_mention_text(section, "\n\n")) {
    std::vector<std::string> lines;
    for (std::string_view line : split_mention_text(paragraph, "\n")) {
      const bool fence = line.find_first_not_of(' ') != std::string_view::npos &&
                         line.substr(line.find_first_not_of(' ')).starts_with("```");
      if (in_fence || fence) {
        if (fence) in_fence = !in_fence;
        lines.emplace_back(line);
        continue;
      }
      if (auto kept = mention_filtered_line(line, known, registered)) lines.push_back(std::move(*kept));
    }
    // A paragraph that lost its lines is skipped, so it leaves no extra blank line behind.
    if (!lines.empty()) paragraphs.push_back(join_mention_pieces(lines, "\n"));
  }
  paragraphs = mention_without_empty_headings(std::move(paragraphs));
  if (paragraphs.empty()) return std::nullopt;
  return join_mention_pieces(paragraphs, "\n\n");
}

}  // namespace

bool names_missing_tool(std::string_view text, MentionNames known, MentionRegistered registered) {
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('`', at);
    if (open == std::string_view::npos) return false;
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // In "a `" followed by a new line with "`x`", the first pair spans the line break; the search
    // then restarts after the stray backquote and finds "x".
    if (name.find('\n') != std::string_view::npos) {
      at = open + 1;  // the backquote closes nothing on its line: a pair starts at the next one
      continue;
    }
    // A name in backquotes that is not in `known` is ignored, so ordinary code words never cost a
    // sentence.
    if (std::ranges::find(known, name) != known.end() && std::ranges::find(registered, name) == registered.end())
      return true;
    at = close + 1;
  }
}

std::string without_unregistered_tool_sentences(std::string_view prompt, MentionNames known, MentionRegistered registered) {
  if (!names_missing_tool(prompt, known, registered)) return std::string(prompt);
  std::vector<std::string> sections;
  for (std::string_view section : split_mention_text(prompt, kSectionSeparator)) {
    if (auto kept = mention_filtered_section(section, known, registered)) sections.push_back(std::move(*kept));
  }
  return join_mention_pieces(sections, kSectionSeparator);
}

}  // namespace corvanel::agents::prompts
