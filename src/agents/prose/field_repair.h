#pragma once
// Repair of tool arguments that arrived escaped twice: a learner-facing text holding the two
// characters backslash and n where a line break was meant (or backslash and t for a tab), which
// would render as one run-on paragraph strewn with visible escape pairs. Before a step's tool
// calls run, every call goes through `prose_fields_of_tool_call`, so the tool and the stored
// transcript both see the repaired text.
//
// Math ($...$, $$...$$, \(...\), \[...\]), code spans (one or two backticks) and LaTeX commands
// after a backslash (\nabla, \neq, \nvdash, \theta, \times, \text, ...) are never touched, and a
// text that already holds a real line break counts as correctly escaped and is left alone.
#include "base/json.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanel::agents::prose {

// Repairs the prose-carrying fields of a call of `tool_name` in place; true when any changed.
bool prose_fields_of_tool_call(std::string_view tool_name, Json& arguments);
// Repairs the value under `key` of `object` (a string, or each string of an array).
bool repair_prose_field(Json& object, std::string_view key);
// The repaired text, or nothing when the text needs no change.
std::optional<std::string> repair_literal_escapes(std::string_view text);

// The command names beginning with n or t that stay commands after a backslash (sorted): the
// KaTeX commands of those initials and a few LaTeX ones KaTeX lacks (\noindent, \textsubscript).
std::span<const std::string_view> kept_latex_commands();
bool is_kept_latex_command(std::string_view name);

}  // namespace corvanel::agents::prose
