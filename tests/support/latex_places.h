#pragma once
// One formula set into a message the way a chat holds it (a paragraph, a table cell, a list
// item, a quote, a heading, emphasis, a link's text), between "$" or "$$", with marker words on
// both sides and, when asked, a highlight over the line; and that message written as the
// session export writes an agent's reply. Shared by the places peer test and the fuzz harness,
// which compile the pieces with latex_formulas.h's batches.
#include "notebook/latex/highlight.h"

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

// Formula n in `place`, inline ("$...$") or displayed mid-line ("$$...$$").
inline PlacedMessage placed_message(std::string_view formula, std::size_t n, Place place, bool display, bool highlighted) {
  const std::string delimiter = display ? "$$" : "$";
  const std::string line = before_word(n) + " " + delimiter + std::string(formula) + delimiter + " " + after_word(n);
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

// The message as the export writes an agent's reply (highlight in the key colour).
inline std::string written_message(const PlacedMessage& message) {
  std::unordered_map<std::string, std::vector<notebook::HighlightSpan>> spans;
  if (message.highlighted) {
    spans["m"] = {{message.highlight_start, message.highlight_end, notebook::HighlightColor::key}};
  }
  const notebook::ExportItem item{notebook::ExportItemKind::tutor, message.text, "m", 0};
  return notebook::latex::render_highlighted_latex(spans, item, message.text);
}

}  // namespace corvanel::testing::latex_places
