#pragma once
// The extractor's side of a part run: its system prompt, its one tool `submit`, and the checks
// that turn a `submit` call into the propositions and chains of one stretch of a source, or into
// the messages that tell the model what to fix.
//
//   auto tools = std::vector{extractor_tool(passages)};
//   Json arguments = coerce_tool_arguments(call.arguments, tools[0].input_schema);
//   auto submission = parse_extraction_submission(arguments, passages, digest_ids);
//   if (!submission) answer(invalid_input_text("submit", submission.error()));  // the model retries
//
// One switch runs through all of it: whether the stretch has passage ids. A chat stretch shows
// the teacher's prose under `TEACHER [message-id]` labels and every proposition must name the
// passage it came from; a notes file has no passages (no set at all, which is not the same as
// an empty set). All functions are pure.
#include "base/json.h"
#include "engine/engine.h"
#include "store/graph/merge.h"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::extraction {

// The message ids of a chat stretch's passages; absent for a notes file.
using PassageIds = std::optional<std::set<std::string>>;

struct ExtractionSubmission {
  std::vector<store::graph::ExtractedProposition> propositions;
  std::vector<store::graph::ExtractedChain> chains;
};

// The extraction instructions, a "---" line between blank lines, and the framing of the
// source kind. Only whether `passages` is present matters.
std::string extraction_system_prompt(const PassageIds& passages);

// The `submit` definition, built afresh on every call; with passages its propositions carry
// a required `messageId`.
engine::ToolDefinition extractor_tool(const PassageIds& passages);

// The accepted submission, or every problem in the order found (never an empty list).
// `digest_ids` are the stored node ids the run showed the extractor, which chains may name.
// Propositions sharing one local id are refused: a chain naming that id could not say which
// of them it means.
std::expected<ExtractionSubmission, std::vector<std::string>> parse_extraction_submission(
    const Json& arguments, const PassageIds& passages, const std::set<std::string>& digest_ids);

// A chain's topic: quotes dropped, at most three words and 24 characters, the first character
// upper-cased; nothing when no word is left.
std::optional<std::string> normalize_topic(std::string_view text);
// A chain's attribution: white space collapsed, wrapping quotes and brackets trimmed, at most
// 80 characters; nothing when empty.
std::optional<std::string> normalize_attribution(std::string_view text);

}  // namespace corvanel::agents::extraction
