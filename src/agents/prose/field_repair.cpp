/*
 * Repairs prose in tool call arguments where a line break or tab arrived as a backslash and a
 * letter instead of the real character. prose_fields_of_tool_call picks the fields by tool name,
 * repair_prose_field applies the repair to a string or to the strings of an array, and
 * repair_literal_escapes does the scanning. The scanner copies math, short code spans and known
 * LaTeX commands as they stand, since a backslash there can belong to the notation. The Json is
 * edited in place, and the boolean results tell whether some text changed.
 */
#include "agents/prose/field_repair.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <vector>

namespace corvanel::agents::prose {
namespace {

// Byte order, for the binary search. Checked against the katex package by the tests.
constexpr std::array<std::string_view, 137> kKeptCommands = {
    "nLeftarrow", "nLeftrightarrow", "nRightarrow", "nVDash", "nVdash", "nabla", "natnums", "natural",
    "ncong", "ne", "nearrow", "neg", "negmedspace", "negthickspace", "negthinspace", "neq",
    "newcommand", "newline", "nexists", "ngeq", "ngeqq", "ngeqslant", "ngtr", "ni", "nleftarrow",
    "nleftrightarrow", "nleq", "nleqq", "nleqslant", "nless", "nmid", "nobreak", "nobreakspace",
    "noexpand", "noindent", "nolimits", "nonumber", "normalsize", "not", "notag", "notin", "notni",
    "nparallel", "nprec", "npreceq", "nrightarrow", "nshortmid", "nshortparallel", "nsim", "nsubseteq",
    "nsubseteqq", "nsucc", "nsucceq", "nsupseteq", "nsupseteqq", "ntriangleleft", "ntrianglelefteq",
    "ntriangleright", "ntrianglerighteq", "nu", "nvDash", "nvdash", "nwarrow", "tag", "tan", "tanh",
    "tau", "tbinom", "tealA", "tealB", "tealC", "tealD", "tealE", "text", "textasciicircum",
    "textasciitilde", "textbackslash", "textbar", "textbardbl", "textbf", "textbraceleft",
    "textbraceright", "textcircled", "textcolor", "textcopyright", "textdagger", "textdaggerdbl",
    "textdegree", "textdollar", "textellipsis", "textemdash", "textendash", "textgreater", "textit",
    "textless", "textmd", "textnormal", "textquotedblleft", "textquotedblright", "textquoteleft",
    "textquoteright", "textregistered", "textrm", "textsf", "textsterling", "textstyle",
    "textsubscript", "textsuperscript", "texttt", "textunderscore", "textup", "tfrac", "tg", "th",
    "therefore", "theta", "thetasym", "thickapprox", "thicksim", "thickspace", "thinspace", "tilde",
    "times", "tiny", "tmspace", "to", "top", "triangle", "triangledown", "triangleleft",
    "trianglelefteq", "triangleq", "triangleright", "trianglerighteq", "tt", "twoheadleftarrow",
    "twoheadrightarrow",
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The character that starts at byte `pos` (U+FFFD for an ill-formed sequence).
char32_t char_at(std::string_view text, std::size_t pos) {
  // Takes in at most three continuation bytes (10xxxxxx), as a UTF-8 character has four bytes at
  // most.
  std::size_t end = pos + 1;
  while (end < text.size() && end < pos + 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  auto decoded = base::decode_utf8(text.substr(pos, end - pos));
  return decoded.empty() ? U'\uFFFD' : decoded.front();
}

// The character that ends just before byte `pos`.
char32_t char_before(std::string_view text, std::size_t pos) {
  // `pos` must be above 0. The one caller passes a position after an opening dollar, so this
  // holds.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto decoded = base::decode_utf8(text.substr(start, pos - start));
  return decoded.empty() ? U'\uFFFD' : decoded.back();
}

// The end of an inline math span opened by the dollar at `open`: a dollar not preceded by white
// space and not followed by an ASCII digit; a backslash skips the character after it.
std::optional<std::size_t> inline_math_close(std::string_view text, std::size_t open) {
  for (std::size_t j = open + 1; j < text.size();) {
    if (text[j] == '\\') {
      // May step past the end when the backslash is the last character; the loop condition then
      // stops the search.
      j += 2;
      continue;
    }
    // These two tests keep prices out of math: in "$5 and $6" the second dollar follows a space,
    // and in "$5-$6" it stands before a digit, so neither closes a span.
    if (text[j] == '$' && !base::is_white_space(char_before(text, j)) &&
        (j + 1 == text.size() || !is_ascii_digit(text[j + 1]))) {
      return j;
    }
    ++j;
  }
  return std::nullopt;
}

// One tool's prose fields: those directly in its arguments, and those in the objects of one array.
// An empty `array` means the tool has no such list.
struct FieldRow {
  std::string_view tool;
  std::vector<std::string_view> fields;
  std::string_view array;  // the array whose object elements carry `item_fields`
  std::vector<std::string_view> item_fields;
};

bool repair_items(Json& object, std::string_view array, const std::vector<std::string_view>& fields) {
  auto found = object.find(array);
  if (found == object.end() || !found->is_array()) return false;
  bool changed = false;
  for (auto& item : *found) {
    if (!item.is_object()) continue;
    // The repair stands to the left of the || so that it runs for each field; the other way round,
    // the first change would skip the rest.
    for (auto field : fields) changed = repair_prose_field(item, field) || changed;
  }
  return changed;
}

bool repair_fields(Json& object, const std::vector<std::string_view>& fields) {
  bool changed = false;
  for (auto field : fields) changed = repair_prose_field(object, field) || changed;
  return changed;
}

}  // namespace

std::span<const std::string_view> kept_latex_commands() { return kKeptCommands; }

bool is_kept_latex_command(std::string_view name) {
  return std::binary_search(kKeptCommands.begin(), kKeptCommands.end(), name);
}

std::optional<std::string> repair_literal_escapes(std::string_view text) {
  // A text with a real line break is left alone as a whole, so the scan below only ever sees a
  // single line.
  if (text.find('\\') == std::string_view::npos || text.find('\n') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Copies from i up to `end` and moves i there. Each branch of the loop must move i forward, here
  // or by hand, or the loop would not end.
  auto copy_to = [&](std::size_t end) {
    out.append(text.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = text[i];
    if (c == '$') {
      if (i + 1 < n && text[i + 1] == '$') {
        auto close = i + 2 < n ? text.find("$$", i + 2) : std::string_view::npos;
        // An unclosed "$$" is copied as two plain characters, and escapes after it are still
        // repaired. The unclosed cases below work the same way.
        copy_to(close == std::string_view::npos ? i + 2 : close + 2);
      } else if (i + 1 == n || base::is_white_space(char_at(text, i + 1))) {
        copy_to(i + 1);
      } else if (auto close = inline_math_close(text, i)) {
        copy_to(*close + 1);
      } else {
        copy_to(i + 1);
      }
    } else if (c == '`') {
      std::size_t run = i;
      while (run < n && text[run] == '`') ++run;
      const std::size_t length = run - i;
      // One or two backquotes open a code span that runs to the next equal run and is copied
      // whole. For three or more no close is sought, so a fenced block squeezed onto one line gets
      // its line breaks back.
      auto close = length <= 2 ? text.find(text.substr(i, length), run) : std::string_view::npos;
      copy_to(close == std::string_view::npos ? run : close + length);
    } else if (c == '\\' && i + 1 < n) {
      const char next = text[i + 1];
      // The pair is copied as a unit, so an escaped dollar opens no math and the second of two
      // backslashes does not join a following n.
      if (next == '$' || next == '\\') {
        copy_to(i + 2);
      } else if (next == '(' || next == '[') {
        auto close = text.find(next == '(' ? "\\)" : "\\]", i + 2);
        copy_to(close == std::string_view::npos ? i + 2 : close + 2);
      } else if (next == 'n' || next == 't') {
        // Reads the whole run of letters, because the first one alone decides nothing: "\nabla" is
        // a kept command, whereas in "\nNext" the name "nNext" is not, so it becomes a line break
        // and "Next".
        std::size_t end = i + 1;
        while (end < n && is_ascii_letter(text[end])) ++end;
        if (is_kept_latex_command(text.substr(i + 1, end - i - 1))) {
          // Copying the backslash is enough; the letters of the name follow as ordinary
          // characters.
          copy_to(i + 1);
        } else {
          // A tab escape becomes a single space, not a tab.
          out += next == 'n' ? '\n' : ' ';
          i += 2;
          changed = true;
        }
      } else if (next == 'r' && i + 3 < n && text[i + 2] == '\\' && text[i + 3] == 'n') {
        out += '\n';
        i += 4;
        changed = true;
      } else {
        copy_to(i + 1);
      }
    } else {
      copy_to(i + 1);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Returns true when at least one string was rewritten. A missing key, or a value that is neither a
// string nor an array with strings in it, is left as it is and gives false.
bool repair_prose_field(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  if (found == object.end()) return false;
  bool changed = false;
  auto repair = [&changed](Json& value) {
    if (!value.is_string()) return;
    if (auto repaired = repair_literal_escapes(value.get_ref<const std::string&>())) {
      value = std::move(*repaired);
      changed = true;
    }
  };
  if (found->is_array()) {
    for (auto& item : *found) repair(item);
  } else {
    repair(*found);
  }
  return changed;
}

// Repairs the arguments in place and returns whether something changed. A tool without a rule
// here, or arguments that are not an object, are left untouched.
bool prose_fields_of_tool_call(std::string_view tool_name, Json& arguments) {
  static const std::vector<FieldRow> rows = {
      {"quiz", {"question", "details", "explanation", "correctAnswer"}, "options", {"label", "description", "value"}},
      {"probe", {"question", "details", "explanation", "correctAnswer"}, "options", {"label", "description", "value"}},
      {"recall", {"question", "details", "explanation", "correctAnswer"}, "options", {"label", "description", "value"}},
      {"explain", {"question", "details", "explanation", "correctAnswer"}, "options", {"label", "description", "value"}},
      {"ask_user_question", {"question", "details", "explanation", "correctAnswer"}, "options", {"label", "description", "value"}},
      {"problem", {"statement", "modelSolution"}, {}, {}},
      {"conclude", {"verdict"}, {}, {}},
      {"plan_init", {"mermaid"}, {}, {}},
      {"send_to_user", {"message"}, {}, {}},
      {"open_response", {"prompt", "modelAnswer"}, {}, {}},
      {"grade_response", {"summary"}, "criteria", {"feedback"}},
  };
  if (!arguments.is_object()) return false;
  // Handled apart from the table because its prose sits one level down, inside "assessment", where
  // a row cannot reach.
  if (tool_name == "probe_done") {
    // The assessment's summary, and each strand's name and reading.
    auto assessment = arguments.find("assessment");
    if (assessment == arguments.end() || !assessment->is_object()) return false;
    // The summary's result is kept in a variable and the strands are repaired before the ||, so a
    // changed summary does not stop the work on the strands.
    const bool summary = repair_prose_field(*assessment, "summary");
    return repair_items(*assessment, "strands", {"strand", "assessment"}) || summary;
  }
  for (const auto& row : rows) {
    if (row.tool != tool_name) continue;
    // Both repairs are run before their results are combined, for the same reason.
    const bool fields = repair_fields(arguments, row.fields);
    const bool items = !row.array.empty() && repair_items(arguments, row.array, row.item_fields);
    return fields || items;
  }
  return false;
}

}  // namespace corvanel::agents::prose
