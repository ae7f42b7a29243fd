/*
 * Builds the list of PDF tools a model is offered, with nothing here that runs them: each entry
 * pairs a name and usage text with an argument schema, and the caller gets the finished list by
 * value.
 */
#include "agents/tools/pdf_reader.h"

#include "agents/tools/input_schema.h"
#include "agents/tools/schema_parts.h"

namespace corvanel::agents::tools {
namespace {

// Strings are taken by value so they can be moved into the result; the property list is only read,
// to build the schema.
corvanel::tools::ToolDefinition definition(std::string name, std::string description,
                                           const std::vector<SchemaProperty>& properties) {
  return {std::move(name), std::move(description), tool_input_schema(properties)};
}

}  // namespace

std::vector<corvanel::tools::ToolDefinition> pdf_reader_tool_definitions() {
  std::vector<corvanel::tools::ToolDefinition> definitions;
  // The empty property list means the call takes no arguments.
  definitions.push_back(definition(
      "pdf_info",
      "Triage readout: page count, mean text length, and per-page text-length / image / math-density signals. "
      "ALWAYS call this first.",
      {}));
  definitions.push_back(definition("pdf_extract", "Extract text for a page spec (e.g. `3`, `2-5`, `1,4,7-9`, `all`).",
                                   {{"pages", property_schema("string", "Page spec, 1-based."), true}}));
  // The default of 3 context lines is stated only in the text, so whoever runs the search has to
  // apply it when `context` is left out.
  definitions.push_back(definition(
      "pdf_search",
      "Search the document's text, per line, case-insensitive. Regex by default; set `literal: true` for a "
      "plain-text query.",
      {{"query", property_schema("string"), true},
       {"literal", property_schema("boolean"), false},
       {"context", property_schema("integer", "Context lines around each hit (default 3)."), false}}));
  // The page limit and the dpi range are likewise prose, since the schema types `dpi` as a plain
  // number; changing a limit means changing this wording too.
  definitions.push_back(definition(
      "pdf_render",
      "Rasterize pages and LOOK at them (max 6 pages per call; dpi 72\u2013300, default 150). The images arrive in the "
      "next message, labeled by page number.",
      {{"pages", property_schema("string", "Page spec, 1-based."), true}, {"dpi", property_schema("number"), false}}));
  return definitions;
}

}  // namespace corvanel::agents::tools
