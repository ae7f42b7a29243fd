#pragma once
// The knowledge-base server's five read-only tools: their catalogue (descriptions, hints and
// input schemas), the readers that check a call's arguments, and the calls themselves.
//
//   Json tools = list_kb_tools();                                      // for tools/list
//   KbToolOutcome out = call_kb_tool(*source, "search_knowledge", args);  // blocks: pool only
//
// Every refusal is an error outcome with a short text for the calling assistant; nothing is
// read before a call's arguments have passed. Cursors are the decimal text of a position in
// the tool's ordered result list; the server keeps no record of the ones it hands out.
#include "base/json.h"
#include "kb/knowledge_source.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::kb {

// What one call answers: a JSON object (sent as compact text), a Markdown text, or an error.
struct KbToolOutcome {
  enum class Kind { object, text, error };
  Kind kind = Kind::error;
  Json object;
  std::string text;  // the Markdown, or the error

  static KbToolOutcome of_object(Json value) { return {Kind::object, std::move(value), {}}; }
  static KbToolOutcome of_text(std::string text) { return {Kind::text, nullptr, std::move(text)}; }
  static KbToolOutcome of_error(std::string text) { return {Kind::error, nullptr, std::move(text)}; }
};

inline constexpr std::size_t kKbQueryMaxChars = 500;
inline constexpr std::size_t kKbSearchWords = 12;
inline constexpr std::size_t kKbHitSources = 5;
inline constexpr std::size_t kKbNodeProvenance = 50;
// A fact's arguments per get_node page: by default, and at most.
inline constexpr std::uint64_t kKbNodeArguments = 50;
inline constexpr std::uint64_t kKbNodeArgumentsMax = 200;
inline constexpr std::uint64_t kKbSessionPageBytes = 60'000;
inline constexpr std::size_t kKbNotebookBytes = 100'000;
// Appended to a notebook cut to size (94 bytes).
inline constexpr std::string_view kKbNotebookContinues =
    "\n*The notebook continues \xE2\x80\x94 call get_notebook with a discipline to read one part at a time.*\n";

// The five tool definitions in catalogue order, built afresh.
Json list_kb_tools();
// {"type": "object", "properties", "required"? (only when not empty), "additionalProperties": false}.
Json kb_input_schema(Json properties, const std::vector<std::string>& required);

// The argument readers; each answers the value or the error text.
std::expected<void, std::string> kb_check_parameters(const Json& arguments, std::span<const std::string_view> accepted);
std::expected<std::string, std::string> kb_read_text(const Json& arguments, std::string_view key);
std::expected<std::optional<std::string>, std::string> kb_read_discipline(const Json& arguments,
                                                                          const KnowledgeSource& knowledge);
std::expected<std::uint64_t, std::string> kb_read_whole_number(const Json& arguments, std::string_view key,
                                                               std::uint64_t fallback, std::uint64_t min,
                                                               std::uint64_t max);
std::expected<std::uint64_t, std::string> kb_read_cursor(const Json& arguments);
// The lower-cased query's words in order, at most `limit` of them.
std::vector<std::string> kb_query_words(std::string_view lowered_query, std::optional<std::size_t> limit);
bool kb_discipline_matches(const std::optional<std::string>& filter, const std::optional<std::string>& discipline,
                           bool unknown_discipline = false);
std::string kb_read_failure(std::string_view error);

// An unsigned decimal position: optional "+", then ASCII digits, at most the largest 64-bit
// value; nothing else. Shared by the tools' cursors and the resource list's.
std::optional<std::uint64_t> kb_parse_position(std::string_view text);

// For the call's log event: "name:length" per argument (a string's bytes, else its compact
// JSON), sorted byte-wise and joined by ",".
std::string kb_argument_summary(const Json& arguments);

// Runs one tool call. `arguments` is the call's object (empty when the call had none).
KbToolOutcome call_kb_tool(const KnowledgeSource& knowledge, std::string_view name, const Json& arguments);

}  // namespace corvanel::kb
