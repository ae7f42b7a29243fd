/*
 * Pins the order and names of the PDF tool definitions and the exact text of their schemas; no
 * document is opened and no tool is run.
 */
#include "agents/tools/pdf_reader.h"

#include <gtest/gtest.h>

namespace corvanel::agents::tools {
namespace {

TEST(PdfReaderToolDefinitions, FourToolsInOrderWithTheirSchemas) {
  auto definitions = pdf_reader_tool_definitions();
  // An ASSERT, because the lines below index up to 3 and would read past the end of a shorter
  // list.
  ASSERT_EQ(definitions.size(), 4u);
  EXPECT_EQ(definitions[0].name, "pdf_info");
  EXPECT_EQ(definitions[0].description,
            "Triage readout: page count, mean text length, and per-page text-length / image / math-density signals. "
            "ALWAYS call this first.");
  EXPECT_EQ(definitions[0].input_schema.dump(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(definitions[1].name, "pdf_extract");
  EXPECT_EQ(definitions[1].input_schema.dump(),
            R"({"type":"object","properties":{"pages":{"type":"string","description":"Page spec, 1-based."}},)"
            R"("required":["pages"]})");
  EXPECT_EQ(definitions[2].name, "pdf_search");
  EXPECT_EQ(definitions[2].description,
            "Search the document's text, per line, case-insensitive. Regex by default; set `literal: true` for a "
            "plain-text query.");
  // Just the query is required. The defaults, a regex search and three context lines, are told to
  // the model in the descriptions; the schema has no default key.
  EXPECT_EQ(definitions[2].input_schema.dump(),
            R"({"type":"object","properties":{"query":{"type":"string"},"literal":{"type":"boolean"},)"
            R"("context":{"type":"integer","description":"Context lines around each hit (default 3)."}},)"
            R"("required":["query"]})");
  EXPECT_EQ(definitions[3].name, "pdf_render");
  EXPECT_EQ(definitions[3].description,
            "Rasterize pages and LOOK at them (max 6 pages per call; dpi 72\u2013300, default 150). The images arrive "
            "in the next message, labeled by page number.");
  // The limits of 6 pages and 72 to 300 dpi stand in the description alone, so a call that exceeds
  // them still fits this schema.
  EXPECT_EQ(definitions[3].input_schema.dump(),
            R"({"type":"object","properties":{"pages":{"type":"string","description":"Page spec, 1-based."},)"
            R"("dpi":{"type":"number"}},"required":["pages"]})");
}

}  // namespace
}  // namespace corvanel::agents::tools
