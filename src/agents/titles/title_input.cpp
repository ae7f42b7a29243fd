/*
 * Prepares the request for a session title and turns the model's answer into a title or rejects
 * it. On the way in, build_title_input walks the messages, joins what the learner saw of the first
 * reply and cuts both parts to the input limit. On the way out, tidy_title runs the answer through
 * a fixed chain of strippers, then checks it, then capitalises and shortens it. Several strippers
 * return views into their argument, so the string they work on has to stay alive until the title
 * is copied. No state is kept between calls.
 */
#include "agents/titles/title_input.h"

#include "agents/text/text_rules.h"
#include "base/unicode.h"
#include "store/learning/transcript_scans.h"

#include <array>
#include <variant>

namespace corvanel::agents::titles {
namespace {

namespace session = store::session;

constexpr std::size_t kMaxInputChars = 2000;
constexpr std::size_t kMaxTitleChars = 60;
constexpr std::size_t kMaxTitleWords = 10;

// Entries must be lower case, because the comparison lowers the text and leaves the prefix as it
// is.
constexpr std::array<std::string_view, 12> kFramingPrefixes = {
    "a session about ", "questions about ", "learning about ", "session about ", "a session on ", "lesson about ",
    "questions on ",    "session on ",      "lesson on ",      "session: ",     "lesson: ",      "title: ",
};
constexpr std::array<std::string_view, 10> kRefusalStarts = {
    "i'm sorry", "i am sorry", "i can't", "i cannot", "as an ai", "here is", "here's", "sure,", "sure!", "certainly",
};
constexpr std::array<std::string_view, 8> kQuotes = {
    "\"", "'", "\u201C", "\u201D", "\u2018", "\u2019", "\u00AB", "\u00BB",
};

// The argument of a tool call that the learner sees, by tool.
const char* shown_argument(std::string_view tool) {
  if (tool == "open_response") return "prompt";
  if (tool == "send_to_user") return "message";
  if (store::learning::is_question_tool(tool)) return "question";
  if (tool == "problem") return "statement";
  return nullptr;
}

void add_piece(std::string& reply, std::string_view piece) {
  piece = base::trim(piece);
  if (piece.empty()) return;
  if (!reply.empty()) reply += "\n\n";
  reply += piece;
}

void add_reply_pieces(std::string& reply, const session::AssistantMessage& message) {
  for (const session::Block& block : message.content) {
    if (const auto* text = std::get_if<session::TextBlock>(&block)) {
      add_piece(reply, text->text);
    } else if (const auto* call = std::get_if<session::ToolCallBlock>(&block)) {
      const char* key = shown_argument(call->name);
      if (key == nullptr || !call->arguments.is_object()) continue;
      const auto it = call->arguments.find(key);
      if (it != call->arguments.end() && it->is_string()) add_piece(reply, it->get_ref<const std::string&>());
    }
  }
}

// Such a message is passed over whole, even when it holds some text, so a later successful one can
// still supply the reply.
bool failed_or_aborted(const session::AssistantMessage& message) {
  return message.error_message.has_value() || message.stop_reason == "aborted" || message.stop_reason == "error";
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : base::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string_view first_nonblank_line(std::string_view answer) {
  // For "\n  \nRedox" the lines start at 0, 1 and 4, and the third is returned. Without a further
  // line break, find gives npos and min turns it into the end of the text; from then passes the
  // size and the loop stops.
  for (std::size_t from = 0; from <= answer.size();) {
    const std::size_t end = std::min(answer.find('\n', from), answer.size());
    const std::string_view line = base::trim(answer.substr(from, end - from));
    if (!line.empty()) return line;
    from = end + 1;
  }
  return {};
}

std::string_view strip_framing_prefixes(std::string_view text) {
  // Passes repeat until one strips nothing, since an entry early in the table may match only after
  // a later one is gone. "Title: Lesson about Redox" loses "Title: " in the first pass and "Lesson
  // about " in the second; the third changes nothing.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view prefix : kFramingPrefixes) {
      if (starts_with_ignoring_ascii_case(text, prefix)) {
        text = base::trim_start(text.substr(prefix.size()));
        stripped = true;
      }
    }
  }
  return text;
}

std::string_view strip_quotes(std::string_view text) {
  // Trimming can uncover more quotes, so the outer loop runs until the text stays the same. For "
  // 'Redox' " inside double quotes, the first round takes the double quotes and the blanks, the
  // second the single quotes. Each end is stripped on its own, without matching pairs.
  for (std::string_view before; before != text;) {
    before = text;
    for (bool more = true; more;) {
      more = false;
      for (std::string_view quote : kQuotes) {
        if (text.starts_with(quote)) {
          text.remove_prefix(quote.size());
          more = true;
        }
        if (text.ends_with(quote)) {
          text.remove_suffix(quote.size());
          more = true;
        }
      }
    }
    text = base::trim(text);
  }
  return text;
}

bool has_letter(std::string_view text) {
  for (char32_t c : base::decode_utf8(text)) {
    // U+00AA is the first alphabetic character beyond ASCII, so the lookup is skipped for lower
    // code points. A title such as "2 + 2" has no letter.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xAA && base::is_alphabetic(c))) return true;
  }
  return false;
}

std::string capitalised(std::string_view text) {
  const std::u32string chars = base::decode_utf8(base::truncate_scalars(text, 1));
  if (chars.empty()) return std::string(text);
  std::string first;
  base::append_utf8(first, chars[0]);
  // The rest starts after the original first character, not after its upper-case form, because the
  // two can differ in byte length. It is kept unchanged: "redox in DNA" becomes "Redox in DNA".
  return base::to_upper(first) + std::string(text.substr(base::truncate_scalars(text, 1).size()));
}

std::string cut_at_word(const std::string& title) {
  if (base::count_scalars(title) <= kMaxTitleChars) return title;
  const std::vector<std::string_view> words = base::split_white_space(title);
  std::string out;
  // A first word over the limit leaves no word boundary to cut at, so it is cut inside.
  if (words.empty() || base::count_scalars(words[0]) > kMaxTitleChars) {
    out = std::string(base::truncate_scalars(title, kMaxTitleChars));
  } else {
    out = std::string(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) {
      // The 1 is the joining blank: with 54 characters kept, a word of 5 still fits (60) and one
      // of 6 does not (61).
      if (base::count_scalars(out) + 1 + base::count_scalars(words[i]) > kMaxTitleChars) break;
      out += ' ';
      out += words[i];
    }
  }
  // Stopping between words can leave a comma or colon at the end, as in "Acids, bases,".
  return std::string(text::trim_trailing_punctuation(out));
}

}  // namespace

const std::string_view kTitleInstruction =
    "You name learning sessions. You are given the learner's opening message and the teacher's first "
    "reply. Answer with ONLY a short title for the session: at most six words, naming the subject "
    "actually being learned. Use sentence case — capitalize the first word and proper nouns only. No "
    "quotation marks, no markdown, no trailing punctuation, and no framing words such as \"Session\", "
    "\"Lesson\", \"Learning about\" or \"Questions on\". Good titles look like: Balancing redox reactions · "
    "Recursion and the call stack · Why the Roman Republic fell · Orsk's categorical imperative · Supply "
    "and demand shocks · Conformity in social psychology · Sourdough starter fermentation · Reading a "
    "balance sheet.";

std::string clamp_title_text(std::string_view text) {
  return std::string(base::truncate_scalars(text, kMaxInputChars));
}

std::optional<TitleInput> build_title_input(const session::SessionRecord& record) {
  const session::UserMessage* opening = nullptr;
  std::string reply;
  for (const session::StoredMessage& message : record.messages) {
    if (const auto* user = std::get_if<session::UserMessage>(&message)) {
      if (opening != nullptr) break;
      opening = user;
    } else if (const auto* assistant = std::get_if<session::AssistantMessage>(&message)) {
      if (opening != nullptr && !failed_or_aborted(*assistant)) add_reply_pieces(reply, *assistant);
    }
  }
  if (opening == nullptr) return std::nullopt;
  // Trimming comes before the cut, so blanks at the start don't use up the character limit.
  const std::string_view learner = base::trim(opening->content);
  if (learner.empty() || reply.empty()) return std::nullopt;
  return TitleInput{clamp_title_text(learner), clamp_title_text(reply)};
}

std::string title_request_text(const TitleInput& input) {
  return "Learner's opening message:\n" + input.opening + "\n\nTeacher's first reply:\n" + input.reply;
}

std::optional<std::string> tidy_title(std::string_view answer) {
  const std::string_view line = first_nonblank_line(answer);
  if (line.empty()) return std::nullopt;
  // The result needs a name of its own: the views made from it below would dangle if it were a
  // temporary. "## **Redox**" loses its leading marks first and the closing asterisks second.
  const std::string collapsed = collapse_white_space(text::strip_emphasis_marks(text::trim_leading_markers(line)));
  const std::string_view unquoted = strip_quotes(strip_framing_prefixes(collapsed));
  // Quotes are gone by now, so a full stop that stood inside them is at the end and can be
  // trimmed.
  const std::string title(text::trim_trailing_sentence_marks(unquoted));
  if (title.empty() || !has_letter(title)) return std::nullopt;
  const std::string lowered = base::to_lower(title);
  for (std::string_view start : kRefusalStarts) {
    if (lowered.starts_with(start)) return std::nullopt;
  }
  // Too many words reject the answer instead of shortening it; ten or fewer words can still be cut
  // for their length.
  if (base::split_white_space(title).size() > kMaxTitleWords) return std::nullopt;
  return cut_at_word(capitalised(title));
}

}  // namespace corvanel::agents::titles
