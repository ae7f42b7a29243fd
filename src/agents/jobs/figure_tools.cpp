/*
 * Builds the tool list a figure-making model is offered and, for an exact search that failed, an
 * excerpt of the document that helps the model correct its search text. The definitions hold only
 * names, descriptions and schemas; nothing here executes a tool. The hint cuts both texts into
 * lines with the same splitter, takes a short probe from the search text and looks for it line by
 * line.
 */
#include "agents/jobs/figure_tools.h"

#include "agents/tools/input_schema.h"
#include "base/unicode.h"

#include <algorithm>

namespace corvanel::agents::jobs {

namespace {

Json string_property(std::string_view description = {}) {
  Json schema = Json::object();
  schema["type"] = "string";
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// Lines split at line feeds, a carriage return before one dropped; a final line feed ends the
// last line rather than opening an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", "\n" gives
  // one empty line, and an empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit `end + 1` would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool blank(std::string_view line) { return base::trim(line).empty(); }

}  // namespace

std::vector<engine::ToolDefinition> figure_tool_definitions() {
  using agents::tools::tool_input_schema;
  std::vector<engine::ToolDefinition> definitions;
  definitions.push_back({"write_svg",
                         "Store the figure's full SVG document (a complete <svg> element). Overwrites any previous "
                         "version.",
                         tool_input_schema({{"svg", string_property("The complete SVG document."), true}})});
  definitions.push_back({"edit_svg",
                         "Replace one exact occurrence of `find` with `replace` in the current SVG. The match must be "
                         "unique — include enough surrounding context.",
                         tool_input_schema({{"find", string_property(), true}, {"replace", string_property(), true}})});
  definitions.push_back({"render_svg",
                         "Rasterize the current SVG; the rendered image comes back to you in the next message. LOOK "
                         "at it before finishing.",
                         tool_input_schema({})});
  return definitions;
}

std::string near_line_hint(std::string_view document, std::string_view find) {
  std::string_view probe;
  for (std::string_view line : split_lines(find)) {
    if (blank(line)) continue;
    // Trimming lets a line match whatever its indentation, and the cut lets it match when it
    // differs only further on.
    probe = base::truncate_scalars(base::trim(line), 12);
    break;
  }
  // Also covers a `find` of blank lines only, which leaves the probe empty.
  if (probe.size() <= 3) return {};
  const std::vector<std::string_view> lines = split_lines(document);
  auto found = std::find_if(lines.begin(), lines.end(), [&](std::string_view line) {
    return !blank(line) && line.find(probe) != std::string_view::npos;
  });
  if (found == lines.end()) return {};
  const std::size_t at = static_cast<std::size_t>(found - lines.begin());
  // The window is clamped to the document: a match at index 1 of 10 lines shows indexes 0 to 3.
  // Testing `at` first keeps the unsigned subtraction from wrapping, and `lines` cannot be empty
  // once a match was found.
  const std::size_t first = at >= 2 ? at - 2 : 0;
  const std::size_t last = std::min(lines.size() - 1, at + 2);
  std::string hint = "\nNearby lines that might be what you meant:\n";
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) hint += '\n';
    hint += lines[i];
  }
  return hint;
}

}  // namespace corvanel::agents::jobs
