/*
 * Checks JSON text in place without building values, and turns a place in it into an offset or a
 * line and column. One recursive-descent scanner serves both entry points: scan_json runs it over
 * the whole text and returns the first fault with the lists gathered on the way, while
 * find_json_value steps into the containers on a path and uses the scanner to pass over the
 * siblings before each target. The functions share one cursor, which moves forward as text is
 * accepted. line_column_at needs no scanner and works from a byte offset alone.
 */
#include "base/json_locate.h"

#include "base/unicode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace corvanel::base::detail {
namespace {

// On true, value, string and the private parsers leave pos_ just past what they accepted; on
// false, fault is set and pos_ is no longer a place to resume from. The text is only viewed, so it
// must outlive the scanner.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth, JsonScanListing listing)
      : text_(text), max_depth_(max_depth), listing_(listing) {}

  bool value(std::size_t depth);
  bool string(std::string* out);
  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Reads without a bounds check, so at_end() must be ruled out first.
  char peek() const { return text_[pos_]; }
  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  bool fail_at(std::size_t offset, std::string message) {
    // The first fault wins, so an outer level cannot replace the more precise offset of an inner
    // one. The constant false lets callers fail and return in one statement.
    if (!fault) fault = JsonScanFault{offset, std::move(message)};
    return false;
  }

  std::size_t pos_ = 0;
  std::optional<JsonScanFault> fault;
  // Offsets one past the last digit: "[18446744073709551616]" records 21.
  std::vector<std::size_t> wide_integer_ends;
  std::vector<JsonNumberSpan> unheld_numbers;
  std::vector<std::size_t> lone_surrogates;

 private:
  bool container(std::size_t depth, bool is_object);
  bool number();
  bool literal(std::string_view word);
  bool hex4(unsigned& unit);

  std::string_view text_;
  std::size_t max_depth_;
  JsonScanListing listing_;
};

// `depth` counts the containers already open around the value, 0 at the top.
bool Scanner::value(std::size_t depth) {
  skip_ws();
  if (at_end()) return fail("unexpected end of input");
  switch (peek()) {
    case '{': return container(depth + 1, true);
    case '[': return container(depth + 1, false);
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
      return fail("expected a value");
  }
}

bool Scanner::container(std::size_t depth, bool is_object) {
  // Tested before the bracket is consumed, so the fault points at it: with a limit of 1, "[[1]]"
  // fails at offset 1.
  if (depth > max_depth_) return fail(fmt::format("nesting deeper than {} levels", max_depth_));
  char close = is_object ? '}' : ']';
  ++pos_;
  skip_ws();
  if (!at_end() && peek() == close) {
    ++pos_;
    return true;
  }
  while (true) {
    if (is_object) {
      skip_ws();
      if (at_end()) return fail("unexpected end of input");
      if (peek() != '"') return fail("expected a string key");
      if (!string(nullptr)) return false;
      skip_ws();
      if (at_end()) return fail("unexpected end of input");
      if (peek() != ':') return fail("expected ':'");
      ++pos_;
    }
    if (!value(depth)) return false;
    skip_ws();
    if (at_end()) return fail("unexpected end of input");
    if (peek() == ',') {
      // After a comma another member is required, so "[1,]" fails at the bracket with "expected a
      // value".
      ++pos_;
      continue;
    }
    if (peek() == close) {
      ++pos_;
      return true;
    }
    return fail(is_object ? "expected ',' or '}'" : "expected ',' or ']'");
  }
}

bool Scanner::hex4(unsigned& unit) {
  if (text_.size() - pos_ < 4) return fail("invalid \\u escape");
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text_[pos_ + i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail("invalid \\u escape");
    }
    unit = unit * 16 + digit;
  }
  pos_ += 4;
  return true;
}

// Must be called on the opening quote. With a null `out` the string is checked but not decoded.
bool Scanner::string(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    if (at_end()) return fail("unterminated string");
    unsigned char c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail("control character in string");
    if (c >= 0x80) {
      // A UTF-8 sequence has at most four bytes; the cap also keeps the length within int32_t for
      // huge texts.
      int32_t length = static_cast<int32_t>(std::min<std::size_t>(text_.size() - pos_, 4));
      int32_t end = 0;
      UChar32 cp;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text_.data() + pos_), end, length, cp);
      if (cp < 0) return fail("invalid UTF-8");
      if (out) out->append(text_.substr(pos_, end));
      pos_ += end;
      continue;
    }
    if (c != '\\') {
      if (out) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    std::size_t escape_at = pos_;
    ++pos_;
    if (at_end()) return fail("unterminated string");
    char e = peek();
    ++pos_;
    static constexpr std::string_view kSimple = "\"\\/bfnrt";
    // Paired with kSimple by index: 'n' is at 5 in both, giving a newline.
    static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
    if (auto i = kSimple.find(e); i != std::string_view::npos) {
      if (out) out->push_back(kMeaning[i]);
      continue;
    }
    if (e != 'u') return fail_at(escape_at, "invalid escape");
    unsigned unit;
    if (!hex4(unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const std::size_t next_at = pos_;
      pos_ += 2;
      unsigned low = 0;
      if (!hex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else {
        pos_ = next_at;  // not its other half: the next escape stands on its own
      }
    }
    // Reached by a high half without its partner and by a low half that comes first; a joined pair
    // is already above this range.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!listing_.lone_surrogates) return fail_at(escape_at, "lone surrogate in \\u escape");
      lone_surrogates.push_back(escape_at);
      unit = 0xFFFD;
    }
    if (out) append_utf8(*out, unit);
  }
}

bool Scanner::number() {
  std::size_t start = pos_;
  auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++pos_;
    return true;
  };
  bool negative = peek() == '-';
  if (negative) ++pos_;
  if (!at_end() && peek() == '0') {
    ++pos_;
  } else if (!digits()) {
    return fail_at(start, "invalid number");
  }
  bool integer = true;
  if (!at_end() && peek() == '.') {
    ++pos_;
    integer = false;
    if (!digits()) return fail_at(start, "invalid number");
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    integer = false;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digits()) return fail_at(start, "invalid number");
  }
  // Catches what the grammar above stops short of: "01" ends after the 0 and "1.2.3" after the 2,
  // and both are refused here.
  if (!at_end()) {
    char c = peek();
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')
      return fail_at(start, "invalid number");
  }
  // The strto functions need a terminating null, which a view into the text does not give.
  std::string literal(text_.substr(start, pos_ - start));
  if (integer) {
    errno = 0;
    if (negative) {
      (void)std::strtoll(literal.c_str(), nullptr, 10);
    } else {
      (void)std::strtoull(literal.c_str(), nullptr, 10);
    }
    // Negative integers are held to the signed 64-bit range, others to the unsigned one:
    // 18446744073709551615 is not listed, -9223372036854775809 is.
    if (errno == ERANGE) wide_integer_ends.push_back(pos_);
    return true;
  }
  errno = 0;
  double value = std::strtod(literal.c_str(), nullptr);
  // Underflow may set ERANGE too; the infinity test lets 1e-400 pass and catches 1e400.
  if (errno == ERANGE && std::isinf(value)) {
    if (!listing_.unheld_numbers) return fail_at(start, "number out of range");
    unheld_numbers.push_back({start, pos_});
  }
  return true;
}

// Only the word itself is compared; in "truex" the caller meets the x and reports it.
bool Scanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
  pos_ += word.size();
  return true;
}

}  // namespace

JsonScanResult scan_json(std::string_view text, std::size_t max_depth, JsonScanListing listing) {
  Scanner scanner(text, max_depth, listing);
  if (scanner.value(0)) {
    scanner.skip_ws();
    if (!scanner.at_end()) scanner.fail("trailing characters");
  }
  // After a fault the lists still hold what was found before it.
  return {std::move(scanner.fault), std::move(scanner.wide_integer_ends), std::move(scanner.unheld_numbers),
          std::move(scanner.lone_surrogates)};
}

// Only the text before the target is checked, not the target itself. In "[10, 20]" index 1 gives
// offset 5. An empty path gives the first character that is not whitespace, or the text's size if
// there is none.
std::optional<std::size_t> find_json_value(std::string_view text, const std::vector<JsonPathSegment>& path) {
  // Halved so that depth + 1 cannot wrap around.
  constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1) / 2;
  Scanner s(text, kNoLimit, {});
  for (const JsonPathSegment& segment : path) {
    s.skip_ws();
    const auto* key = std::get_if<std::string>(&segment);
    char open = key ? '{' : '[';
    if (s.at_end() || s.peek() != open) return std::nullopt;
    ++s.pos_;
    for (std::size_t index = 0;; ++index) {
      s.skip_ws();
      if (s.at_end() || s.peek() == (key ? '}' : ']')) return std::nullopt;
      if (key) {
        std::string name;
        if (!s.string(&name)) return std::nullopt;
        s.skip_ws();
        if (s.at_end() || s.peek() != ':') return std::nullopt;
        ++s.pos_;
        // Stops at the first matching key, so a later duplicate is not considered. Names are
        // compared decoded, so an escaped spelling matches too.
        if (name == *key) break;
      } else if (index == std::get<std::size_t>(segment)) {
        break;
      }
      if (!s.value(0)) return std::nullopt;
      s.skip_ws();
      if (s.at_end() || s.peek() != ',') return std::nullopt;
      ++s.pos_;
    }
  }
  s.skip_ws();
  return s.pos_;
}

LineColumn line_column_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

}  // namespace corvanel::base::detail
