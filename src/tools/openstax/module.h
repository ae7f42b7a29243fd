#pragma once
// Reading one module of an OpenStax book (`openstax_read`): its title, its text as Markdown
// (formulas as LaTeX) cut at 12,000 characters, the figures the agent may embed, and the
// section's citation in the learner's style.
#include "tools/citation/format.h"
#include "tools/openstax/default_book.h"
#include "tools/openstax/reader.h"
#include "tools/registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::openstax {

inline constexpr std::size_t kModuleTextLimit = 12000;

struct ModuleDocument {
  std::string title;                        // or "(untitled section)"
  std::string text;                         // Markdown, cut with a note past the limit
  std::vector<std::string> figure_sources;  // image src values as written, repeats kept
};

ModuleDocument read_module(std::string_view cnxml);

// `raw_base` + "/openstax/REPO/BRANCH/media/FILE" when `source`, resolved against the module's
// address on the raw-file host, names a media file of a book repository there; else none.
std::optional<std::string> resolve_figure_link(std::string_view raw_base, std::string_view module_address,
                                               std::string_view source);

// The module path of a parsed book id's repository: /openstax/REPO/main/modules/MODULE/index.cnxml.
std::string module_path(std::string_view repo, std::string_view module_id);

ToolHandle new_openstax_read_tool(DefaultBook book, std::shared_ptr<const OpenStaxReader> reader,
                                  citation::CitationStyle style);

}  // namespace corvanel::tools::openstax
