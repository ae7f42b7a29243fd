/*
 * Finds the passage an annotation refers to in a session's messages. A message is looked up by id
 * and its visible pieces are joined into one text; the quote is then searched in UTF-16 units, the
 * measure of the anchor's offsets, and the match is converted back to byte offsets into the UTF-8
 * text. A missing message, a message without such text or a quote that no longer occurs gives
 * nullopt.
 */
#include "store/session/annotation_anchor.h"

#include "base/json_read.h"
#include "base/unicode.h"
#include "store/session/quotes.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <variant>

namespace corvanel::store::session {
namespace {

// The first of "message", "text" and "content" that is a text. Arguments stored as JSON text
// are parsed first; text that does not parse gives nothing.
std::optional<std::string> send_to_user_text(const Json& arguments) {
  const Json* object = &arguments;
  Json parsed;
  if (arguments.is_string()) {
    auto value = base::parse_json(arguments.get_ref<const std::string&>());
    if (!value) return std::nullopt;
    parsed = std::move(*value);
    object = &parsed;
  }
  // JSON text may parse to an array or a number, which has no keys to look up.
  if (!object->is_object()) return std::nullopt;
  for (const char* key : {"message", "text", "content"}) {
    const auto it = object->find(key);
    // A key whose value is not a string is passed over: {"message": 5, "text": "Hi"} gives "Hi".
    if (it != object->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Character by character, as the anchor offsets count: one unit below U+10000, two above.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for valid UTF-8, where no character takes more UTF-16 units than bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::next_scalar(text, i);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // A surrogate pair: U+1F600 leaves 0xF600 after the subtraction, which gives 0xD83D and
      // 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

// How many code units before `at` match the end of `prefix`, plus how many after `after`
// match the start of `suffix`.
std::size_t context_score(std::u16string_view text, std::size_t at, std::size_t after, std::u16string_view prefix,
                          std::u16string_view suffix) {
  std::size_t score = 0;
  // The bound by `at` keeps text[at - n] from reaching before the start of the text. Counting
  // stops at the first difference, so only context that touches the quote scores.
  for (std::size_t n = 1; n <= std::min(prefix.size(), at) && text[at - n] == prefix[prefix.size() - n]; ++n) ++score;
  for (std::size_t n = 0; n < std::min(suffix.size(), text.size() - after) && text[after + n] == suffix[n]; ++n)
    ++score;
  return score;
}

// The byte offset of a UTF-16 offset of `text`; none inside a character or past the end.
std::optional<std::size_t> byte_offset(std::string_view text, std::size_t units) {
  std::size_t counted = 0;
  std::size_t i = 0;
  while (counted < units && i < text.size()) counted += base::next_scalar(text, i) < 0x10000 ? 1 : 2;
  // In "a😀b" offset 1 is byte 1 and offset 3 is byte 5, but offset 2 falls between the surrogates:
  // the count jumps from 1 to 3 and nothing is returned.
  if (counted != units) return std::nullopt;
  return i;
}

}  // namespace

// Pieces keep the order of the blocks. A reply without visible text gives an empty list, not
// nullopt, and so an empty message text.
std::optional<std::vector<std::string>> message_text_pieces(const StoredMessage& message) {
  if (const auto* user = std::get_if<UserMessage>(&message)) return std::vector<std::string>{user->content};
  if (const auto* reply = std::get_if<AssistantMessage>(&message)) {
    std::vector<std::string> pieces;
    for (const Block& block : reply->content) {
      if (const auto* text = std::get_if<TextBlock>(&block)) {
        pieces.push_back(text->text);
      } else if (const auto* call = std::get_if<ToolCallBlock>(&block); call && call->name == "send_to_user") {
        if (auto sent = send_to_user_text(call->arguments)) pieces.push_back(std::move(*sent));
      }
    }
    return pieces;
  }
  // Of the tool results only a successful open_response has text to annotate, taken from its
  // details.
  if (const auto* result = std::get_if<ToolResultMessage>(&message);
      result && result->tool_name == "open_response" && !result->is_error && result->details &&
      result->details->is_object()) {
    const auto it = result->details->find("text");
    if (it != result->details->end() && it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  }
  return std::nullopt;
}

std::optional<std::string> message_text_by_id(const SessionRecord& record, std::string_view message_id) {
  const auto message = std::ranges::find_if(
      record.messages, [&](const StoredMessage& m) { return stored_message_id(m) == message_id; });
  if (message == record.messages.end()) return std::nullopt;
  auto pieces = message_text_pieces(*message);
  if (!pieces) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    // The separator is part of the text that offsets count in: "Hi" and "Yes" put "Yes" at 4.
    // Changing it shifts every anchor in later pieces.
    if (i > 0) text += "\n\n";
    text += (*pieces)[i];
  }
  return text;
}

std::optional<std::pair<std::size_t, std::size_t>> locate_anchor(std::string_view text, const AnnotationAnchor& anchor) {
  // An anchor without a quote resolves to the empty range at the start, whatever its offsets say.
  if (anchor.quote.empty()) return std::pair<std::size_t, std::size_t>{0, 0};
  const std::u16string text16 = to_utf16(text);
  const std::u16string quote = to_utf16(anchor.quote);
  // The stored offsets win if the quote still stands there. The range checks come first, so that
  // the subtraction cannot wrap and substr cannot throw.
  if (anchor.start <= anchor.end && anchor.end <= text16.size() && anchor.end - anchor.start == quote.size() &&
      std::u16string_view(text16).substr(anchor.start, quote.size()) == quote)
    return std::pair<std::size_t, std::size_t>{anchor.start, anchor.end};
  // Keeps the unsigned difference in the next call from wrapping.
  if (text16.size() < quote.size()) return std::nullopt;
  const std::vector<std::size_t> hits = quote_occurrences(text16, quote, 0, text16.size() - quote.size());
  if (hits.empty()) return std::nullopt;
  const std::u16string prefix = to_utf16(anchor.prefix);
  const std::u16string suffix = to_utf16(anchor.suffix);
  auto distance = [&](std::size_t at) { return at > anchor.start ? at - anchor.start : anchor.start - at; };
  std::size_t best = hits.front();
  std::size_t best_score = context_score(text16, best, best + quote.size(), prefix, suffix);
  for (std::size_t at : hits) {
    const std::size_t score = context_score(text16, at, at + quote.size(), prefix, suffix);
    // Matching context decides first, closeness to the old start only between equal scores. For
    // "cat" in "the cat, a cat" with prefix "a ", the hit at 4 scores 1 and the one at 11 scores
    // 2, so 11 wins even if the old start was 3.
    if (score > best_score || (score == best_score && distance(at) < distance(best))) {
      best = at;
      best_score = score;
    }
  }
  return std::pair<std::size_t, std::size_t>{best, best + quote.size()};
}

std::optional<ResolvedAnchor> resolve_annotation_anchor(const SessionRecord& record, const AnnotationAnchor& anchor) {
  auto text = message_text_by_id(record, anchor.message_id);
  if (!text) return std::nullopt;
  const auto units = locate_anchor(*text, anchor);
  if (!units) return std::nullopt;
  const auto start = byte_offset(*text, units->first);
  const auto end = byte_offset(*text, units->second);
  if (!start || !end) return std::nullopt;
  // Both offsets index this very text, so they are computed before it is moved into the result.
  return ResolvedAnchor{std::move(*text), *start, *end};
}

}  // namespace corvanel::store::session
