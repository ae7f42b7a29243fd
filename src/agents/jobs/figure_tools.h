#pragma once
// What the figure maker (the `visual` job) offers its model: three plain tool definitions
// that it carries out itself (write, edit and render the one SVG document), and the hint it
// adds when an edit's search text is not in the document.
#include "engine/engine.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::jobs {

// write_svg, edit_svg, render_svg, in that order; a new list on every call.
std::vector<engine::ToolDefinition> figure_tool_definitions();

// The lines around the first non-blank document line that holds the first 12 characters of
// `find`'s first non-blank line (trimmed): "\nNearby lines that might be what you meant:\n"
// and up to two lines either side. Empty when that probe has 3 bytes or fewer or is found
// nowhere. The comparison is exact, letter case included.
std::string near_line_hint(std::string_view document, std::string_view find);

}  // namespace corvanel::agents::jobs
