#pragma once
// What the PDF reader's model is told about its four tools (pdf_info, pdf_extract,
// pdf_search, pdf_render). The reader answers the calls itself; a run builds the list once
// and sends it with each of its model requests.
#include "tools/registry.h"

#include <vector>

namespace corvanel::agents::tools {

std::vector<corvanel::tools::ToolDefinition> pdf_reader_tool_definitions();

}  // namespace corvanel::agents::tools
