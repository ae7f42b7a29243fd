#pragma once
// CNXML module text (OpenStax's XML dialect) as Markdown blocks, formulas as LaTeX between
// dollar signs (mathml/mathml.h). Never fails: unknown elements are written as their text.
//
//   std::vector<MarkdownBlock> blocks = cnxml_to_markdown(parse_xml_tree(content_inner_text));
//
// A block is a paragraph, heading, display equation, footnote definition, table or block quote;
// its atomic segments (formulas, links, footnote references, titles, table rows) must never be
// cut, its plain segments may be. Blocks are meant to be joined with blank lines.
#include "tools/openstax/xml.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {

struct MarkdownSegment {
  bool atomic = false;
  std::string text;

  bool operator==(const MarkdownSegment&) const = default;
};

struct MarkdownBlock {
  std::vector<MarkdownSegment> segments;

  bool operator==(const MarkdownBlock&) const = default;
};

// The module's nodes (the children of its content element) as blocks in document order.
std::vector<MarkdownBlock> cnxml_to_markdown(std::span<const XmlNode> nodes);

// --- The converter's own steps, shared with its table and quote rules and their tests. ---

enum class ListKind : std::uint8_t { bullet = 0, numbered = 1, none = 2 };

struct ConvertContext {
  std::uint64_t depth = 0;  // section depth: a heading at depth d has level min(d + 1, 6)
  ListKind list_kind = ListKind::none;
  bool display_math = false;  // below an equation element
};

// The paragraph being built holds a marker (U+F8F0, the piece's index, U+F8F1) per atomic
// piece, so that whitespace normalisation of the paragraph leaves the pieces alone.
struct ModuleWriter {
  std::string paragraph;
  std::vector<std::string> pieces;
  std::vector<MarkdownBlock> blocks;
  std::vector<std::string> pending_notes;  // footnote definitions for after the paragraph
  std::uint64_t footnote_count = 0;
  bool quote_mode = false;  // the inner writer of a block quote
};

inline constexpr std::string_view kPieceStart = "\xEF\xA3\xB0";      // U+F8F0
inline constexpr std::string_view kPieceEnd = "\xEF\xA3\xB1";        // U+F8F1
inline constexpr std::string_view kQuoteLineBreak = "\xEF\xA3\xB2";  // U+F8F2

// Converts the nodes into the writer; the caller finishes the last paragraph.
void cnxml_to_markdown(ModuleWriter& writer, std::span<const XmlNode> nodes, ConvertContext context);
void finish_paragraph(ModuleWriter& writer);
// One line of Markdown for the nodes (titles, link labels, footnotes, table cells).
std::string cnxml_inline_text(std::span<const XmlNode> nodes);
// The words of the text (split at White_Space) joined with single spaces.
std::string normalize_whitespace(std::string_view text);
// "http://" or "https://" at the start and no White_Space anywhere.
bool is_http_url(std::string_view text);

void append_cnxml_text(ModuleWriter& writer, std::string_view text);  // "$" escaped, markers blanked
void push_atomic_piece(ModuleWriter& writer, std::string piece);      // joins "$a$" + "$^{2}$"
void push_markdown_link(ModuleWriter& writer, std::string_view label, std::string_view url);
void add_footnote(ModuleWriter& writer, std::string_view text);
void emit_pending_notes(ModuleWriter& writer);

// Tables and quotations.
struct TableParts {
  std::optional<std::string> caption;  // the first title or caption, even when empty
  std::vector<std::vector<std::string>> header_rows;
  std::vector<std::vector<std::string>> body_rows;
};
void collect_table_parts(const XmlNode& element, TableParts& parts, bool in_header);
std::vector<std::string> row_cell_texts(const XmlNode& row);
std::string format_table_row(std::size_t columns, std::span<const std::string> cells);
// One pipe table block (after a caption block when there is a caption).
void write_cnxml_table(ModuleWriter& writer, const XmlNode& table);
// Inline quotation marks, or one block quote block.
void write_cnxml_quote(ModuleWriter& writer, const XmlNode& quote, ConvertContext context);

}  // namespace corvanel::tools::openstax
