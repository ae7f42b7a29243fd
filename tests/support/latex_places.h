#pragma once
// One formula set into a message the way a chat holds it (a paragraph, a table cell, a list
// item, a quote, a heading, emphasis, a link's text), between "$" or "$$", with marker words on
// both sides and, when asked, a highlight over the line; and that message written as the
// session export writes an agent's reply. Shared by the places peer test and the fuzz harness,
// which compile the pieces with latex_formulas.h's batches.
#include "notebook/latex/highlight.h"
#include "support/latex_formulas.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::testing::latex_places {

enum class Place : std::uint8_t { paragraph, table_cell, list_item, quote, heading, emphasis, strong, link };
inline constexpr std::array<Place, 8> kPlaces = {Place::paragraph, Place::table_cell, Place::list_item, Place::quote,
                                                 Place::heading,   Place::emphasis,   Place::strong,    Place::link};

inline std::string_view place_name(Place place) {
  switch (place) {
    case Place::paragraph: return "paragraph";
    case Place::table_cell: return "table cell";
    case Place::list_item: return "list item";
    case Place::quote: return "quote";
    case Place::heading: return "heading";
    case Place::emphasis: return "emphasis";
    case Place::strong: return "strong";
    case Place::link: return "link";
  }
  return "?";
}

// The words set before and after formula n, which the typeset text must keep.
inline std::string before_word(std::size_t n) { return "Zq" + std::to_string(n); }
inline std::string after_word(std::size_t n) { return "Qz" + std::to_string(n); }

struct PlacedMessage {
  std::string text;
  // The highlighted bytes of `text` (the line that holds the formula), when highlighted.
  std::size_t highlight_start = 0;
  std::size_t highlight_end = 0;
  bool highlighted = false;
};

// One line of Markdown in `place`, the whole line highlighted when asked.
inline PlacedMessage placed_line(const std::string& line, Place place, bool highlighted) {
  std::string prefix;
  std::string suffix;
  switch (place) {
    case Place::paragraph: break;
    case Place::table_cell: prefix = "| Name | Value |\n|---|---|\n| row | "; suffix = " |"; break;
    case Place::list_item: prefix = "- "; break;
    case Place::quote: prefix = "> "; break;
    case Place::heading: prefix = "## "; break;
    case Place::emphasis: prefix = "*"; suffix = "*"; break;
    case Place::strong: prefix = "**"; suffix = "**"; break;
    case Place::link: prefix = "["; suffix = "](https://example.org/page)"; break;
  }
  PlacedMessage message;
  message.text = "Intro line.\n\n" + prefix + line + suffix + "\n\nClosing line.";
  message.highlighted = highlighted;
  message.highlight_start = std::string_view("Intro line.\n\n").size() + prefix.size();
  message.highlight_end = message.highlight_start + line.size();
  return message;
}

// Formula n in `place`, inline ("$...$") or displayed mid-line ("$$...$$").
inline PlacedMessage placed_message(std::string_view formula, std::size_t n, Place place, bool display, bool highlighted) {
  const std::string delimiter = display ? "$$" : "$";
  return placed_line(before_word(n) + " " + delimiter + std::string(formula) + delimiter + " " + after_word(n), place, highlighted);
}

// The message as the export writes an agent's reply (highlight in the key colour).
inline std::string written_message(const PlacedMessage& message) {
  std::unordered_map<std::string, std::vector<notebook::HighlightSpan>> spans;
  if (message.highlighted) {
    spans["m"] = {{message.highlight_start, message.highlight_end, notebook::HighlightColor::key}};
  }
  const notebook::ExportItem item{notebook::ExportItemKind::tutor, message.text, "m", 0};
  return notebook::latex::render_highlighted_latex(spans, item, message.text);
}

// A reply as a tutor writes one: prose with snake_case names, products ("2 * 3"), formulas
// from the generator, chemistry, links, addresses, code spans, emphasis, a list, a quote or a table,
// loose and numbered lists, fences, tables and quotes in items, quotes holding tables, displays
// and fences, with marker words between the pieces; and highlights over random byte ranges of it (edges anywhere,
// inside a construct or not), as a learner's selection may fall.
struct HighlightedReply {
  std::string text;
  std::vector<notebook::HighlightSpan> spans;
  std::vector<std::string> words;  // the marker words the page must keep
};

// The addresses of the replies' links and autolinks, each as the PDF's link is to hold it: with
// "&", "~" and balanced parentheses, which the highlight and the reading of a link must keep.
inline constexpr std::string_view kLinkTargets[] = {
    "https://en.wikipedia.org/wiki/Second_law_of_thermodynamics", "https://example.org/a%20b?x=1&y=2",
    "https://example.org/page", "https://en.wikipedia.org/wiki/Entropy_(information_theory)",
    "https://example.org/~user/notes.html", "https://example.org/x=1&y=2"};

inline HighlightedReply highlighted_reply(latex_formulas::Choices& choices, std::size_t first_word) {
  static constexpr std::string_view kProse[] = {
      "The variable my_value holds", "so that", "with snake_case names and", "the product 2 * 18 g of",
      "where a * b = c and", "in", "of the", "and then", "we see that", "as in math_log and", "here",
      "for x_1 and x_2", "the ratio 3 * 4", "see _this_ and", "an *aside* on", "the __init__ method and"};
  static constexpr std::string_view kBlockStarts[] = {"", "", "", "- ", "> ", "## ", "1. "};
  latex_formulas::Generator generator(choices);
  HighlightedReply reply;
  std::size_t word = first_word;
  const auto marker = [&] {
    reply.words.push_back(before_word(word));
    return before_word(word++);
  };
  const std::size_t lines = 1 + choices.below(4);
  // Highlights over whole blocks (quotes holding a table, a display or a fence).
  std::vector<std::pair<std::size_t, std::size_t>> whole;
  for (std::size_t line = 0; line < lines; ++line) {
    if (line > 0) reply.text += choices.chance(50) ? "\n\n" : "\n";
    // Before some lines, a block of the shapes of a tutor's worked steps: loose numbered lists
    // (some starting past 1, one with a fence between its steps), items at uneven depths,
    // fences, tables and quotes inside items, and quotes holding a table, a display or a fence,
    // highlighted whole. Chosen by the marker count, drawing no choices: the replies' other
    // pieces stay as they were.
    if (const std::size_t shape = (word * 7 + line) % 40; shape < 6) {
      if (!reply.text.empty() && !reply.text.ends_with("\n\n")) reply.text += "\n";
      const std::size_t from = reply.text.size();
      const std::string prose(kProse[word % std::size(kProse)]);
      switch (shape) {
        case 0: {
          const std::size_t first = word % 3 == 0 ? 3 : 1;
          for (std::size_t step = 0; step < 3; ++step) {
            if (step > 0) reply.text += "\n\n";
            reply.text += std::to_string(first + step) + ". " + marker() + " " + prose + " ";
            reply.text += marker();
            if (step == 0 && word % 2 == 0) reply.text += "\n\n   ```\n   step = " + marker() + "\n   ```";
          }
          break;
        }
        case 1:
          reply.text += "- " + marker() + " top\n    - ";
          reply.text += marker() + " deep " + prose + "\n  - ";
          reply.text += marker() + " middle\n- ";
          reply.text += marker();
          break;
        case 2:
          reply.text += "1. " + marker() + " " + prose + "\n\n   ```python\n   def f(x):\n       return x  # ";
          reply.text += marker() + "\n   ```\n2. ";
          reply.text += marker() + " see\n\n   | Name | Value |\n   |---|---|\n   | ";
          reply.text += marker() + " | ";
          reply.text += marker() + " |\n3. ";
          reply.text += marker() + "\n   > ";
          reply.text += marker() + " " + prose + " ";
          reply.text += marker();
          break;
        case 3:
          reply.text += "> " + marker() + " intro\n>\n> | aa | bb |\n> |---|---|\n> | ";
          reply.text += marker() + " " + prose + " | ";
          reply.text += marker() + " |";
          whole.emplace_back(from, reply.text.size());
          break;
        case 4:
          reply.text += "> " + marker() + " " + prose + "\n> $$\n> x^2 + y^2 = r^2\n> $$\n> ";
          reply.text += marker();
          whole.emplace_back(from, reply.text.size());
          break;
        default:
          reply.text += "> " + marker() + " run\n>\n> ```\n> print(\"";
          reply.text += marker() + "\")\n> ```\n> ";
          reply.text += marker() + " " + prose;
          whole.emplace_back(from, reply.text.size());
          break;
      }
      reply.text += "\n\n";
    }
    if (choices.chance(12)) {
      // A cell's formula short enough for its column (a formula never breaks in a cell).
      std::string formula = generator.formula(1);
      if (formula.size() > 24) formula = "x_1 * y^2";
      const std::string first = marker();
      const std::string prose(kProse[choices.below(std::size(kProse))]);
      const std::string last = marker();
      reply.text += "| Name | Value |\n|---|---|\n| " + first + " " + prose + " | $" + formula + "$ " + last + " |";
      // Every fifth table is taller than a page, its second column wrapping (drawing no choices:
      // the replies' other pieces stay as they were).
      for (std::size_t row = word % 5 == 0 ? 40 : 0; row > 0; --row) {
        reply.text += "\n| " + marker() + " |";
        for (std::size_t part = 0; part < 5; ++part) reply.text += " " + std::string(kProse[(row + part * 3) % std::size(kProse)]);
        reply.text += " " + marker() + " |";
      }
      continue;
    }
    reply.text += kBlockStarts[choices.below(std::size(kBlockStarts))];
    for (std::size_t piece = 1 + choices.below(5); piece > 0; --piece) {
      reply.text += marker() + " ";
      switch (choices.below(9)) {
        case 0: reply.text += "$" + generator.formula(1 + choices.below(2)) + "$"; break;
        case 1: reply.text += "\\ce{CuSO4 * 5H2O}"; break;
        case 2: reply.text += generator.text_call(); break;
        case 3:
          reply.text += "[the " + std::string(kProse[choices.below(std::size(kProse))]) + " law](" +
                        std::string(kLinkTargets[choices.below(std::size(kLinkTargets))]) + ")";
          break;
        case 4:
          if (choices.chance(60)) {
            reply.text += "`code_span(x * y)`";
          } else {
            reply.text += "<" + std::string(kLinkTargets[choices.below(std::size(kLinkTargets))]) + ">";
          }
          break;
        case 5: reply.text += "**" + std::string(kProse[choices.below(std::size(kProse))]) + "**"; break;
        default: reply.text += kProse[choices.below(std::size(kProse))]; break;
      }
      reply.text += " ";
    }
    reply.text += marker();
  }
  const std::size_t highlights = choices.below(4);
  for (std::size_t k = 0; k < highlights; ++k) {
    std::size_t start = choices.below(reply.text.size());
    std::size_t end = start + 1 + choices.below(std::min<std::size_t>(80, reply.text.size() - start));
    const auto colour = static_cast<notebook::HighlightColor>(choices.below(3));
    reply.spans.push_back({start, end, colour});
  }
  for (const auto& [from, to] : whole) reply.spans.push_back({from, to, static_cast<notebook::HighlightColor>(from % 3)});
  return reply;
}

// The reply as the export writes an agent's reply with its highlights.
inline std::string written_reply(const HighlightedReply& reply) {
  const std::unordered_map<std::string, std::vector<notebook::HighlightSpan>> spans = {{"m", reply.spans}};
  const notebook::ExportItem item{notebook::ExportItemKind::tutor, reply.text, "m", 0};
  return notebook::latex::render_highlighted_latex(spans, item, reply.text);
}

}  // namespace corvanel::testing::latex_places
