#pragma once
// A prompt names only the tools its turn has. The texts are written for the whole tool set;
// a sentence that names a tool (its name in backquotes, as `openstax_read`) is about using that
// tool, so the turn's assembly leaves it out when the tool is not registered, and it comes back
// by itself once the tool is. The texts keep every sentence that names a tool whole on its own
// (no "then" that leans on it, no list lead-in that only it completes), so that leaving it out
// leaves sound prose.
//
//   prompt = without_unregistered_tool_sentences(prompt, turn_tool_names(), tool_names(registry));
//
// The units: a sentence ends at ".", "!" or "?" (after an optional closing quotation mark,
// parenthesis or asterisks) followed by a space and a capital letter, a quotation mark, a
// backquote or an asterisk; a list item or paragraph line whose every sentence goes is left out
// whole (with its list marker), a paragraph, a subheading or a section left without a body goes
// with it, and a fenced code block is never touched. A prompt that names no missing tool comes
// back byte for byte.
#include <span>
#include <string>
#include <string_view>

namespace corvanel::agents::prompts {

// True when `text` names, in backquotes, a tool of `known` that `registered` lacks. A name is
// a span between two backquotes, on one line, that is exactly the tool's name: `mode: "recall"`
// names no tool.
bool names_missing_tool(std::string_view text, std::span<const std::string_view> known,
                        std::span<const std::string> registered);

// The prompt without the sentences that name a known tool missing from `registered`.
std::string without_unregistered_tool_sentences(std::string_view prompt, std::span<const std::string_view> known,
                                                std::span<const std::string> registered);

}  // namespace corvanel::agents::prompts
