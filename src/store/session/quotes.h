#pragma once
// Selections over a session's messages and annotations that the transcript and the
// annotation code share. None of them fails; views point into their argument and must not
// outlive it.
//
//   quote_lines("a\r\nb\n")                      -> {"> a", "> b"}: a quoted passage as a block quote
//   quote_occurrences(u"aaa", u"aa", 0, 1)       -> {0, 1}: every matching offset, overlaps included
//   collect_string_items(["a", 1, "b"])          -> {"a", "b"}: the texts of a JSON array
//   unanswered_tool_calls(blocks, answered)      -> the tool calls without a result, in order
//   tool_calls_of(blocks)                        -> every tool call with its arguments
//   object_to_text_pairs({"a": "x", "b": 5})     -> {("a", "x"), ("b", "5")}
#include "base/json.h"
#include "store/session/transcript.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvanel::store::session {

// One "> "-prefixed text per line: a line ends at a line feed (with a carriage return just
// before it); the text after the last line feed is a line when it is not empty.
std::vector<std::string> quote_lines(std::string_view text);

// The offsets i in [first, last] where `quote` starts in `text`, ascending, in UTF-16 code
// units. The caller keeps `last` at most text.size() - quote.size().
std::vector<std::size_t> quote_occurrences(std::u16string_view text, std::u16string_view quote, std::size_t first,
                                           std::size_t last);

// The elements of an array that are JSON strings, in order; anything else (also a value that
// is not an array) gives none.
std::vector<std::string_view> collect_string_items(const Json& array);

struct ToolCallRef {
  std::string_view id;
  std::string_view name;
  const Json* arguments;  // null when the call has none (JSON null)
};

// The known tool-call blocks whose id is not in `answered`, in block order (raw blocks are
// passed over).
std::vector<ToolCallRef> unanswered_tool_calls(const std::vector<Block>& blocks,
                                               const std::unordered_set<std::string_view>& answered);
// Every known tool-call block, in order.
std::vector<ToolCallRef> tool_calls_of(const std::vector<Block>& blocks);

// Each member's name with its text: a string's own text, any other value's compact JSON.
std::vector<std::pair<std::string, std::string>> object_to_text_pairs(Json object);

}  // namespace corvanel::store::session
