#include "notebook/latex/inline.h"

#include "base/unicode.h"
#include "notebook/closing_search.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/guard_table.h"
#include "tools/openstax/mathml/latex_symbols.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

namespace corvanel::notebook::latex {
namespace {

using Text = std::u32string_view;
using ClosingFinder = ClosingSearch<char32_t>;
constexpr std::size_t npos = std::u32string_view::npos;
constexpr std::size_t kTooManySpans = npos - 1;  // an emphasis scan that gave up

std::string utf8_of(Text text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::append_utf8(out, c);
  return out;
}

bool is_ascii_letter_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_alnum_char(char32_t c) { return base::is_alphabetic(c) || base::is_numeric(c); }

// Latin Extended-A characters that the T1 fonts have no glyph or accent for: pdfLaTeX stops on
// them ("not set up for use with LaTeX"), or sets a letter pdftotext cannot read back (an
// ogonek under I or U).
constexpr std::array<char32_t, 13> kUnsettableLatin = {
    0x0126, 0x0127, 0x012E, 0x012F, 0x0138, 0x013F, 0x0140, 0x0149, 0x0166, 0x0167, 0x0172, 0x0173, 0x017F,
};

// Set while the highlight writer converts a marked text on this thread: only then do its marks
// pass through; anywhere else a learner's noncharacter is written as its code point.
thread_local int t_marks_pass = 0;

bool copied_unchanged(char32_t c) {
  if (c < 0x80) return c >= 0x20 ? c != 0x7F : (c == '\t' || c == '\n' || c == '\r');
  if (is_highlight_mark(c)) return t_marks_pass > 0;
  if (c >= 0x00A1 && c <= 0x017F) {
    if (c == 0x00B5 || c == 0x00D7 || c == 0x00F7) return false;
    return std::ranges::find(kUnsettableLatin, c) == kUnsettableLatin.end();
  }
  switch (c) {
    case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x2022: case 0x2026:
    case 0x20AC:
      return true;
    default:
      return false;
  }
}

void append_code_point(std::string& out, char32_t c) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "U+%04X", static_cast<unsigned>(c));
  out += "\\cvtt{";
  out += digits;
  out += '}';
}

// The characters append_escaped_char writes by a rule of their own, before any lookup.
bool has_own_rule(char32_t c) {
  switch (c) {
    case '#': case '$': case '%': case '&': case '_': case '{': case '}': case '\\': case '<': case '>': case '|':
    case 0x00A0: case 0x00B0: case 0x00C5: case 0x212B: case 0x2212:
      return true;
    default:
      return false;
  }
}

// How a character with no rule of its own that pdfLaTeX cannot set as typed is written: as a
// math symbol, as the Latin letter a Greek capital looks like, as nothing (zero width) or as its
// code point.
enum class StandIn { symbol, letter, nothing, code_point };
StandIn stand_in_of(char32_t c, std::optional<std::string_view>& name) {
  name = tools::openstax::mathml::unicode_to_latex_symbol(c);
  if (name && name->starts_with('\\') && !name->starts_with("\\text") && *name != "\\degree") return StandIn::symbol;
  if (name && name->empty()) return StandIn::nothing;
  if (name && !name->starts_with('\\') && std::ranges::all_of(*name, [](char b) { return b > 0x20 && b < 0x7F; })) {
    return StandIn::letter;
  }
  return StandIn::code_point;
}

// How many characters wide the character is once written: a code point's "U+XXXX" is as wide as
// its letters (the long-word rule counts what the line holds), a highlight mark nothing.
std::size_t written_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_highlight_mark(c) && t_marks_pass > 0) return 0;
  if (has_own_rule(c) || copied_unchanged(c)) return 1;
  std::optional<std::string_view> name;
  switch (stand_in_of(c, name)) {
    case StandIn::symbol: return 1;
    case StandIn::letter: return name->size();
    case StandIn::nothing: return 0;
    case StandIn::code_point: return c > 0xFFFF ? (c > 0xFFFFF ? 8 : 7) : 6;
  }
  return 1;
}

void append_escaped_char(std::string& out, char32_t c) {
  switch (c) {
    case '#': case '$': case '%': case '&': case '_': case '{': case '}':
      out += '\\';
      out += static_cast<char>(c);
      return;
    case '\\': out += "\\textbackslash{}"; return;
    case '<': case '>': case '|':
      out += "\\ensuremath{";
      out += static_cast<char>(c);
      out += '}';
      return;
    case 0x00A0: out += '~'; return;
    case 0x00B0: out += "\\textdegree{}"; return;
    case 0x00C5: case 0x212B: out += "\\AA{}"; return;
    case 0x2212: out += "\\ensuremath{-}"; return;
    default: break;
  }
  if (copied_unchanged(c)) {
    base::append_utf8(out, c);
    return;
  }
  std::optional<std::string_view> name;
  switch (stand_in_of(c, name)) {
    case StandIn::symbol:
      out += "\\ensuremath{";
      out += *name;
      out += '}';
      return;
    case StandIn::nothing: return;
    case StandIn::letter: out += *name; return;  // a Greek capital that looks like its Latin letter
    case StandIn::code_point: append_code_point(out, c); return;
  }
}

// A word longer than this many characters gets places to break at the line's end (TeX breaks
// a line only at spaces and hyphens, and a path, an address, a run of code or of carets that
// long ran off the page): after punctuation that ends a piece of at least
// `kWordPunctuationPiece` characters, before a backslash, and after any `kWordPieceChars`.
// Characters are counted as wide as they are written (a code point as its six letters).
constexpr std::size_t kLongWordChars = 24;
constexpr std::size_t kWordPieceChars = 16;
constexpr std::size_t kWordPunctuationPiece = 4;
constexpr std::string_view kWordBreak = "\\allowbreak{}";

bool is_blank_byte(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool breaks_after(char32_t c) { return std::u32string_view(U"/_.,;:)]}=&?-+*|>").find(c) != std::u32string_view::npos; }

// The characters typewriter type sets for the text fonts (their \textasciicircum and
// \textasciitilde are accents over nothing), neighbours in one \cvtt: the preamble's typewriter
// command, as \texttt's look back for an italic correction walks the paragraph from its start
// after each space (a 100 KB paragraph of "x ~y ~z " took 10 s).
std::string_view typewriter_char(char32_t c) {
  switch (c) {
    case '^': return "\\textasciicircum{}";
    case '~': return "\\textasciitilde{}";
    case '"': return "\"";
    default: return {};
  }
}

// How a character of code is written where it would not print as typed in typewriter type:
// the T1 typewriter font curls "'" and "`" (’ ‘), joins "--", ",,", "''", "``", "<<", ">>", "!`"
// and "?`" into one glyph (– „ ” “ « » ¡ ¿) and has no ĳ or Ĳ. The quotes are the text companion
// font's straight ones, ĳ and Ĳ two letters, and a "-" or "," before another (`next`) is kept
// from it by "{}" ("<" and ">" are math, which joins nothing). A no-break space is written by
// its name: "~" is a space after a space.
std::string_view code_char(char32_t c, char32_t next) {
  switch (c) {
    case '\'': return "\\textquotesingle{}";
    case '`': return "\\textasciigrave{}";
    case '-': return next == '-' ? "-{}" : std::string_view();
    case ',': return next == ',' ? ",{}" : std::string_view();
    case 0x0133: return "ij";
    case 0x0132: return "IJ";
    case 0x00A0: return "\\nobreakspace{}";  // "~" stands for a space after a space
    default: return {};
  }
}

void append_latex_escaped(std::string& out, std::string_view text, bool code = false) {
  std::size_t word_end = 0;
  bool long_word = false;
  std::size_t piece = 0;  // the width written since the word's start or its last break
  bool typewriter = false;
  const auto end_typewriter = [&] {
    if (typewriter) out += '}';
    typewriter = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (is_blank_byte(text[i])) {
      end_typewriter();
      // TeX sets a run of spaces as one: in code each after the first is a tie, as wide.
      out += code && text[i] == ' ' && i > 0 && text[i - 1] == ' ' ? '~' : text[i];
      ++i;
      continue;
    }
    if (i >= word_end) {
      word_end = i;
      std::size_t width = 0;
      while (word_end < text.size() && !is_blank_byte(text[word_end])) {
        const auto lead = static_cast<unsigned char>(text[word_end]);
        if (lead >= 0x20 && lead < 0x7F) {
          ++width;
          ++word_end;
        } else {
          width += written_width(base::next_scalar(text, word_end));
        }
      }
      long_word = width > kLongWordChars;
      piece = 0;
    }
    if (long_word && piece > 0 && (piece >= kWordPieceChars || (text[i] == '\\' && piece >= kWordPunctuationPiece))) {
      end_typewriter();
      out += kWordBreak;
      piece = 0;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    // Letters, digits and the punctuation without a rule go out as they are.
    const bool plain = byte >= 0x20 && byte < 0x7F && byte != '#' && byte != '$' && byte != '%' && byte != '&' &&
                       byte != '_' && byte != '{' && byte != '}' && byte != '\\' && byte != '^' && byte != '~' &&
                       byte != '<' && byte != '>' && byte != '|' && byte != '"';
    const char32_t c = plain ? static_cast<char32_t>(text[i++]) : base::next_scalar(text, i);
    const std::string_view as_code = code ? code_char(c, i < text.size() ? static_cast<unsigned char>(text[i]) : 0)
                                          : std::string_view();
    if (const std::string_view typed = typewriter_char(c); !typed.empty()) {
      if (!typewriter) out += "\\cvtt{";
      typewriter = true;
      out += typed;
    } else {
      end_typewriter();
      if (!as_code.empty()) {
        out += as_code;
      } else if (plain) {
        out += static_cast<char>(c);
      } else {
        append_escaped_char(out, c);
      }
    }
    piece += written_width(c);
    if (long_word && breaks_after(c) && piece >= kWordPunctuationPiece && i < word_end) {
      end_typewriter();
      out += kWordBreak;
      piece = 0;
    }
  }
  end_typewriter();
}

std::optional<InlineLink> link_at(Text text, std::size_t position, ClosingFinder& finder) {
  if (position >= text.size() || text[position] != '[') return std::nullopt;
  const std::size_t close = finder.matching(position);
  if (close == npos || close + 1 >= text.size() || text[close + 1] != '(') return std::nullopt;
  // Balanced parentheses belong to the address, as Markdown reads it ("Entropy_(physics)");
  // unbalanced ones leave the first ")" to end it.
  std::size_t paren = finder.matching(close + 1);
  if (paren == npos) paren = finder.find_char(')', close + 2);
  if (paren == npos) return std::nullopt;
  Text target = text.substr(close + 2, paren - close - 2);
  std::size_t start = 0;
  while (start < target.size() && base::is_white_space(target[start])) ++start;
  std::size_t end = start;
  while (end < target.size() && !base::is_white_space(target[end])) ++end;
  if (end == start) return std::nullopt;
  return InlineLink{std::u32string(text.substr(position + 1, close - position - 1)),
                    std::u32string(target.substr(start, end - start)), paren + 1};
}

Text trim_text(Text text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && base::is_white_space(text[start])) ++start;
  while (end > start && base::is_white_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool is_blank_text(Text text) { return trim_text(text).empty(); }

struct UnitMacro {
  std::u32string_view name;
  int arguments;
};
constexpr std::array<UnitMacro, 10> kInlineUnitMacros = {{
    {U"ce", 1}, {U"SI", 2}, {U"si", 1}, {U"unit", 1}, {U"qty", 2}, {U"num", 1}, {U"ang", 1},
    {U"SIrange", 3}, {U"numrange", 2}, {U"qtyrange", 3},
}};

}  // namespace

bool is_text_unit_call(std::string_view name) {
  return std::ranges::any_of(kInlineUnitMacros, [name](const UnitMacro& macro) {
    return std::ranges::equal(macro.name, name, [](char32_t a, char b) { return a == static_cast<unsigned char>(b); });
  });
}

namespace {

// Whether the formula (UTF-8, in `source`) may stand as TeX; when it may, `source` holds it as
// it is written (a display environment rewritten for use inside math, symbols typed as
// characters as their commands). The guard reads what will stand in the document: the
// rewritten form.
bool allowed_math(std::string& source, GuardPlace place, LatexBudget* budget) {
  if (source.find("\\begin{") != std::string::npos) {
    source = math_env_to_latex(source);
    // An empty equation leaves nothing, and "$$" would open display math.
    if (base::trim(source).empty()) return false;
  }
  source = math_symbol_commands(source);
  if (holds_display_environment(source, place) || !latex_guard(source, false, place, budget)) return false;
  source = formula_text_as_typed(source);
  return true;
}

// Rewrites the text-mode lists of one admitted formula (see formula_text_as_typed), reading
// its arguments with the guard's command table.
class TypedText {
 public:
  explicit TypedText(std::string_view latex) : latex_(latex), search_(latex) {}

  std::string run() {
    out_.reserve(latex_.size());
    list(0, latex_.size(), false, false, 0);
    return std::move(out_);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;
  static constexpr int kMaxDepth = 64;

  // The group opened at `open` when it closes before `to`.
  std::size_t closing(std::size_t open, std::size_t to) {
    const std::size_t close = search_.matching(open);
    return close != npos && close < to ? close : npos;
  }

  void list(std::size_t from, std::size_t to, bool text, bool typewriter, int depth) {
    if (depth > kMaxDepth) {
      out_ += latex_.substr(from, to - from);
      return;
    }
    std::size_t i = from;
    while (i < to) {
      const char c = latex_[i];
      if (c == '\\' && i + 1 < to && is_ascii_letter_char(static_cast<unsigned char>(latex_[i + 1]))) {
        i = command(i, to, text, typewriter, depth);
      } else if (c == '\\' && text && i + 1 < to && latex_[i + 1] == '(') {
        const std::size_t close = latex_.find("\\)", i + 2);
        if (close == npos || close + 2 > to) {
          out_ += latex_.substr(i, 2);
          i += 2;
          continue;
        }
        out_ += "\\(";
        list(i + 2, close, false, typewriter, depth + 1);
        out_ += "\\)";
        i = close + 2;
      } else if (c == '\\') {
        out_ += latex_.substr(i, std::min<std::size_t>(2, to - i));
        i += 2;
      } else if (c == '{' && closing(i, to) != npos) {
        const std::size_t close = closing(i, to);
        out_ += '{';
        list(i + 1, close, text, typewriter, depth + 1);
        out_ += '}';
        i = close + 1;
      } else if (c == '$' && text) {
        std::size_t close = i + 1;
        while (close < to && latex_[close] != '$') close += latex_[close] == '\\' ? 2 : 1;
        if (close >= to) {
          out_ += c;
          ++i;
          continue;
        }
        out_ += '$';
        list(i + 1, close, false, typewriter, depth + 1);
        out_ += '$';
        i = close + 1;
      } else if (!text) {
        math_char(c);
        ++i;
      } else {
        typed_char(c, !typewriter);
        ++i;
      }
    }
  }

  void typed_char(char c, bool rewrite) {
    if (!rewrite) {
      out_ += c;
      return;
    }
    switch (c) {
      case '<': out_ += "\\textless{}"; return;
      case '>': out_ += "\\textgreater{}"; return;
      case '|': out_ += "\\textbar{}"; return;
      case '"': out_ += "\\texttt{\"}"; return;
      default: out_ += c; return;
    }
  }

  // A character of a math list: '"' is set from the roman font, whose '"' is a closing quote
  // (”), whatever the math font; typewriter text has the straight one.
  void math_char(char c) {
    if (c == '"') {
      out_ += "{\\text{\\texttt{\"}}}";
    } else {
      out_ += c;
    }
  }

  // The control word at `i` with the arguments its table row gives; just past what was read.
  std::size_t command(std::size_t i, std::size_t to, bool text, bool typewriter, int depth) {
    std::size_t j = i + 1;
    while (j < to && is_ascii_letter_char(static_cast<unsigned char>(latex_[j]))) ++j;
    const std::string_view name = latex_.substr(i + 1, j - i - 1);
    out_ += latex_.substr(i, j - i);
    if (name == "begin" || name == "end") return environment_name(j, to, name == "begin");
    const guard_detail::Command* row = guard_detail::find_guard_command(name);
    if (row == nullptr) return j;
    if (j < to && latex_[j] == '*') out_ += latex_[j++];  // \tag*, \operatorname*: the same arguments
    using guard_detail::Arg;
    for (std::size_t n = 0; n < row->arity(); ++n) {
      const Arg arg = row->args[n];
      std::size_t k = j;
      while (k < to && latex_[k] == ' ') ++k;
      const bool optional = arg == Arg::opt_math || arg == Arg::opt_root || arg == Arg::opt_smash ||
                            arg == Arg::opt_cfrac || arg == Arg::opt_dimension || arg == Arg::si_options ||
                            arg == Arg::opt_colour_model;
      if (optional) {
        if (k >= to || latex_[k] != '[' || closing(k, to) == npos) continue;
        const std::size_t close = closing(k, to);
        out_ += latex_.substr(j, k - j + 1);
        if (arg == Arg::opt_math || arg == Arg::opt_root) {
          list(k + 1, close, false, typewriter, depth + 1);
        } else {
          out_ += latex_.substr(k + 1, close - k - 1);
        }
        out_ += ']';
        j = close + 1;
        continue;
      }
      const bool text_argument = arg == Arg::text || arg == Arg::text_group;
      const bool list_argument = text_argument || arg == Arg::math || arg == Arg::math_group ||
                                 arg == Arg::fraction_part || arg == Arg::same || arg == Arg::substack;
      const bool argument_text = text_argument || (arg == Arg::same && text);
      if (k < to && latex_[k] == '{' && closing(k, to) != npos) {
        const std::size_t close = closing(k, to);
        out_ += latex_.substr(j, k - j + 1);
        if (list_argument) {
          list(k + 1, close, argument_text, typewriter || name == "texttt", depth + 1);
        } else {
          out_ += latex_.substr(k + 1, close - k - 1);  // a length, colour, delimiter, unit or chemistry
        }
        out_ += '}';
        j = close + 1;
        continue;
      }
      // One token for an argument: one of the characters OT1 sets otherwise is written as typed
      // (braced, so that the command still takes one argument); anything else is read on as it
      // stands.
      const bool retyped = k < to && (latex_[k] == '<' || latex_[k] == '>' || latex_[k] == '|' || latex_[k] == '"');
      if (text_argument && retyped && !typewriter && name != "texttt") {
        out_ += latex_.substr(j, k - j);
        out_ += '{';
        typed_char(latex_[k], true);
        out_ += '}';
        j = k + 1;
      }
      break;
    }
    return j;
  }

  // "{name}" after \begin or \end, and an environment's column spec or column count.
  std::size_t environment_name(std::size_t j, std::size_t to, bool begins) {
    if (j >= to || latex_[j] != '{' || closing(j, to) == npos) return j;
    const std::size_t close = closing(j, to);
    const std::string_view name = latex_.substr(j + 1, close - j - 1);
    out_ += latex_.substr(j, close - j + 1);
    j = close + 1;
    if (!begins) return j;
    static constexpr std::array<std::string_view, 6> kWithSpec = {"array", "subarray", "darray", "alignedat", "alignat", "alignat*"};
    if (std::ranges::find(kWithSpec, name) == kWithSpec.end()) return j;
    for (const char open : {'[', '{'}) {
      if (j < to && latex_[j] == open && closing(j, to) != npos) {
        const std::size_t end = closing(j, to) + 1;
        out_ += latex_.substr(j, end - j);
        j = end;
      }
    }
    return j;
  }

  std::string_view latex_;
  ClosingSearch<char> search_;
  std::string out_;
};

void append_utf8_of(std::string& out, Text text) {
  for (char32_t c : text) base::append_utf8(out, c);
}

class InlineConverter {
 public:
  InlineConverter(Text text, int depth, InlinePlace place, std::string& out, LatexBudget* budget)
      : text_(text), depth_(depth), place_(place), finder_(text), out_(out), budget_(budget) {}

  void run() {
    while (i_ < text_.size()) step();
    flush_latex_text(pending_, out_);
  }

  // Reads the text as run() does, recording each construct's character range instead of
  // writing it (no formula is checked, no content converted).
  std::vector<std::pair<std::size_t, std::size_t>> units() {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    reading_only_ = true;
    while (i_ < text_.size()) {
      const std::size_t start = i_;
      step();
      // Every construct is two characters or more; a plain character is one.
      if (i_ - start >= 2) found.emplace_back(start, i_);
    }
    pending_.clear();
    out_.clear();
    return found;
  }

 private:
  // The content of a construct converted in place between `open` and `close`.
  void emit_nested(std::string_view open, Text content, std::string_view close, std::size_t next,
                   InlinePlace place) {
    if (reading_only_) {
      i_ = next;
      return;
    }
    flush_latex_text(pending_, out_);
    out_ += open;
    if (depth_ + 1 >= kMaxInlineDepth) {
      append_latex_escaped(out_, utf8_of(content));
    } else {
      InlineConverter(content, depth_ + 1, place, out_, budget_).run();
    }
    out_ += close;
    i_ = next;
  }

  void emit(std::string_view latex, std::size_t next) {
    flush_latex_text(pending_, out_);
    out_ += latex;
    i_ = next;
  }
  // A formula or call written as it stands, between its delimiters.
  void emit_math(std::string_view open, std::string_view math, std::string_view close, std::size_t next) {
    flush_latex_text(pending_, out_);
    out_ += open;
    out_ += math;
    out_ += close;
    i_ = next;
  }
  void emit_source(std::size_t from, std::size_t to) {
    flush_latex_text(pending_, out_);
    out_ += "\\cvtt{";
    scratch_.clear();
    append_utf8_of(scratch_, text_.substr(from, to - from));
    append_latex_escaped(out_, scratch_, true);
    out_ += '}';
    i_ = to;
  }
  // The characters as UTF-8 in the scratch text, trimmed when asked.
  std::string& scratch_of(Text text, bool trimmed) {
    scratch_.clear();
    append_utf8_of(scratch_, trimmed ? trim_text(text) : text);
    return scratch_;
  }
  void plain(char32_t c, std::size_t advance) {
    base::append_utf8(pending_, c);
    i_ += advance;
  }
  char32_t at(std::size_t k) const { return k < text_.size() ? text_[k] : 0; }
  // The nearest character before `k`, and at or after it, that is no highlight mark: a mark
  // changes no construct's reading.
  char32_t before(std::size_t k) const {
    while (k > 0 && is_highlight_mark(text_[k - 1])) --k;
    return k > 0 ? text_[k - 1] : 0;
  }
  char32_t after(std::size_t k) const {
    while (k < text_.size() && is_highlight_mark(text_[k])) ++k;
    return at(k);
  }

  void step() {
    const char32_t c = text_[i_];
    if (c == '$' && dollar_math()) return;
    if (c == '\\') return backslash();
    if (c == '`' && code_span()) return;
    if ((c == '*' || c == '_') && at(i_ + 1) == c && strong()) return;
    if (c == '~' && at(i_ + 1) == '~' && strike()) return;
    if (c == '!' && at(i_ + 1) == '[' && image()) return;
    if ((c == '*' || c == '_') && emphasis()) return;
    if (c == '<' && autolink()) return;
    if (c == '[' && link()) return;
    plain(c, 1);
  }

  bool dollar_math() {
    const bool display = at(i_ + 1) == '$';
    const std::u32string_view delimiter = display ? U"$$" : U"$";
    const std::size_t start = i_ + delimiter.size();
    const std::size_t close = finder_.find(delimiter, start);
    if (close == npos || close == start) return false;
    const Text content = text_.substr(start, close - start);
    // As Markdown's dollar math reads it, a "$" before a space opens no formula: "costs $ 5
    // and 7 $" is prose, whose spaces math would drop.
    if (!display && base::is_white_space(content.front())) return false;
    const std::size_t end = close + delimiter.size();
    std::string& math = scratch_of(content, display);
    if (!allowed_here(math, display)) {
      emit_source(i_, end);
    } else if (display) {
      emit_math(in_line() ? "$\\displaystyle " : "\\[", math, in_line() ? "$" : "\\]", end);
    } else {
      emit_math("$", math, "$", end);
    }
    return true;
  }

  bool in_cell() const { return place_ == InlinePlace::table_cell; }
  // Where display math is set inline.
  bool in_line() const { return place_ != InlinePlace::text; }
  // The place of a link's text converted here.
  InlinePlace link_place() const { return in_cell() ? place_ : InlinePlace::link_text; }

  // Whether the formula may stand here as TeX; `math` holds it as it is to be written. In a
  // table cell display math is set inline, so it must be sound as inline math, and must not
  // break the row.
  bool allowed_here(std::string& math, bool display) const {
    if (reading_only_) return false;
    const GuardPlace place = in_cell() ? GuardPlace::table_cell : display && !in_line() ? GuardPlace::display_math : GuardPlace::inline_math;
    return allowed_math(math, place, budget_) && !(in_cell() && holds_row_break(math));
  }

  void backslash() {
    const char32_t next = at(i_ + 1);
    if (next == '(' || next == '[') {
      const std::u32string_view closer = next == '(' ? U"\\)" : U"\\]";
      const std::size_t close = finder_.find(closer, i_ + 2);
      if (close != npos) {
        const Text content = text_.substr(i_ + 2, close - i_ - 2);
        const bool display = next == '[';
        std::string& math = scratch_of(content, false);
        if (!allowed_here(math, display)) {
          emit_source(i_, close + 2);
        } else if (display && in_line()) {
          emit_math("$\\displaystyle ", math, "$", close + 2);
        } else {
          emit_math(display ? "\\[" : "\\(", math, display ? "\\]" : "\\)", close + 2);
        }
        return;
      }
    } else if (is_ascii_letter_char(next)) {
      if (unit_macro()) return;
      return plain('\\', 1);
    }
    if (next != 0 && is_ascii_punctuation(next)) return plain(next, 2);
    plain('\\', 1);
  }

  // Just past the whole unit or chemistry call whose backslash stands at `from`; npos when
  // none stands there.
  std::size_t unit_call_end(std::size_t from) {
    std::size_t j = from + 1;
    while (j < text_.size() && is_ascii_letter_char(text_[j])) ++j;
    const Text name = text_.substr(from + 1, j - from - 1);
    const auto macro = std::ranges::find(kInlineUnitMacros, name, &UnitMacro::name);
    if (macro == kInlineUnitMacros.end()) return npos;
    if (at(j) == '[') {
      const std::size_t close = finder_.find_char(']', j + 1);
      if (close == npos) return npos;
      j = close + 1;
    }
    for (int n = 0; n < macro->arguments; ++n) {
      if (at(j) != '{') return npos;
      const std::size_t close = finder_.matching(j);
      if (close == npos) return npos;
      j = close + 1;
    }
    return j;
  }

  bool unit_macro() {
    const std::size_t j = unit_call_end(i_);
    if (j == npos) return false;
    // Checked with its name, so that unit names count as standing inside a unit macro.
    scratch_ = unit_symbol_commands(chemistry_bond_commands(scratch_of(text_.substr(i_, j - i_), false), true));
    if (!reading_only_ && latex_guard(scratch_, true, in_cell() ? GuardPlace::table_cell : GuardPlace::inline_math, budget_) &&
        !(in_cell() && holds_row_break(scratch_))) {
      emit_math({}, scratch_, {}, j);
    } else {
      emit_source(i_, j);
    }
    return true;
  }

  bool code_span() {
    // A run that closes nothing is text whole: no backtick of it opens a shorter span.
    if (i_ < unclosed_ticks_end_) return false;
    const std::size_t run = finder_.run_length(i_, U'`');
    // Markdown has no escapes inside a code span: a backslash before the closing run is code.
    const std::size_t close = finder_.find_run(U'`', run, i_ + run);
    if (close == npos) {
      unclosed_ticks_end_ = i_ + run;
      return false;
    }
    const Text content = trim_text(text_.substr(i_ + run, close - i_ - run));
    emit("\\cvtt{" + latex_escape_code(utf8_of(content)) + "}", close + run);
    return true;
  }

  // When the closer at `close` of an emphasis whose content starts at `from` stands inside a
  // formula, code span or unit or chemistry call that opens within the run, that construct's
  // end; npos otherwise. The chat renders those first, so no emphasis runs into one (the "*"
  // of "\ce{CuSO4*5H2O}").
  std::size_t enclosing_formula_or_code_end(std::size_t from, std::size_t close) {
    // The formulas, code spans and calls that open before `close`, in order: each one that
    // ends before it is passed over, so a later one is found too. A run of more than a few is
    // not walked (the emphasis then opens nothing), which keeps the scan linear.
    constexpr int kSpansWalked = 32;
    std::size_t next = from;
    for (int spans = 0; spans < kSpansWalked; ++spans) {
      const std::size_t dollar = finder_.find(U"$", next);
      const std::size_t tick = finder_.find(U"`", next);
      const std::size_t backslash = finder_.find_char(U'\\', next);
      const std::size_t open = std::min({dollar, tick, backslash});
      if (open == npos || open >= close) return npos;
      if (open == backslash) {
        // An escaped character, or a call: its groups are its own.
        const std::size_t end = unit_call_end(open);
        if (end == npos) {
          next = open + 2;
          continue;
        }
        if (end > close) return end - 1;
        next = end;
        continue;
      }
      // A code span closes at its own run of backticks, a backslash before it being code.
      const std::size_t run = open == tick ? finder_.run_length(open, U'`') : after(open + 1) == U'$' ? 2 : 1;
      const std::size_t end = open == tick ? finder_.find_run(U'`', run, open + run)
                                           : finder_.find(run == 2 ? std::u32string_view(U"$$") : std::u32string_view(U"$"), open + run);
      if (end == npos) return npos;
      if (end + run > close) return end + run - 1;
      next = end + run;
    }
    return kTooManySpans;
  }

  // The first delimiter run after `from` that can close an emphasis as Markdown's flanking
  // rules read it: not after white space, for "_" not before a letter or digit, and never
  // inside a formula or code span. A few that cannot are passed over.
  std::size_t emphasis_closer(std::u32string_view delimiter, std::size_t from) {
    constexpr int kCloserTries = 8;
    std::size_t close = finder_.find(delimiter, from);
    for (int tries = 0; close != npos && tries < kCloserTries; ++tries) {
      const std::size_t enclosing = enclosing_formula_or_code_end(from, close);
      if (enclosing == kTooManySpans) return npos;
      if (enclosing != npos) {
        close = finder_.find(delimiter, enclosing + 1);
        continue;
      }
      const bool right_flanking = close > from && !base::is_white_space(before(close));
      const bool word_end = delimiter[0] != U'_' || !is_alnum_char(after(close + delimiter.size()));
      if (right_flanking && word_end) return close;
      close = finder_.find(delimiter, close + 1);
    }
    return npos;
  }

  bool strong() {
    const char32_t c = text_[i_];
    if (at(i_ + 2) == c && strong_emphasis()) return true;
    const std::u32string delimiter(2, c);
    // An opener: before no white space, and for "__" not inside a word.
    if (base::is_white_space(after(i_ + 2)) || after(i_ + 2) == 0 || (c == '_' && (is_alnum_char(before(i_)) || before(i_) == U'_'))) {
      return false;
    }
    const std::size_t close = emphasis_closer(delimiter, i_ + 2);
    if (close == npos) return false;
    emit_nested("\\textbf{", text_.substr(i_ + 2, close - i_ - 2), "}", close + 2, place_);
    return true;
  }

  // "***x***" (or "___x___"): strong emphasis around emphasis, as the chat shows it.
  bool strong_emphasis() {
    const char32_t c = text_[i_];
    const std::u32string delimiter(3, c);
    if (at(i_ + 3) == c || base::is_white_space(after(i_ + 3)) || after(i_ + 3) == 0 ||
        (c == '_' && (is_alnum_char(before(i_)) || before(i_) == U'_'))) {
      return false;
    }
    const std::size_t close = emphasis_closer(delimiter, i_ + 3);
    if (close == npos || at(close + 3) == c) return false;
    emit_nested("\\textbf{\\emph{", text_.substr(i_ + 3, close - i_ - 3), "}}", close + 3, place_);
    return true;
  }

  bool strike() {
    const std::size_t close = finder_.find(U"~~", i_ + 2);
    if (close == npos || close == i_ + 2) return false;
    emit_nested({}, text_.substr(i_ + 2, close - i_ - 2), {}, close + 2, place_);
    return true;
  }

  bool image() {
    const auto found = link_at(text_, i_ + 1, finder_);
    if (!found) return false;
    const std::u32string description = is_blank_text(found->text) ? std::u32string(U"image") : found->text;
    const std::string target = latex_url_escape(utf8_of(found->target));
    if (target.size() > kMaxLinkTargetBytes) {
      emit_nested("\\emph{Figure:} ", description, {}, found->end, place_);
    } else {
      emit_nested("\\emph{Figure:} \\href{" + target + "}{", description, "}", found->end, link_place());
    }
    return true;
  }

  bool emphasis() {
    const char32_t c = text_[i_];
    // Inside a word (or a run of "_" that stands in one) "_" opens nothing.
    if (c == '_' && (is_alnum_char(before(i_)) || before(i_) == U'_')) return false;
    const char32_t next = after(i_ + 1);
    if (next == 0 || base::is_white_space(next) || next == c) return false;
    const std::size_t close = emphasis_closer(std::u32string_view(&text_[i_], 1), i_ + 1);
    if (close == npos) return false;
    emit_nested("\\emph{", text_.substr(i_ + 1, close - i_ - 1), "}", close + 1, place_);
    return true;
  }

  bool autolink() {
    const std::size_t close = finder_.find(U">", i_ + 1);
    if (close == npos) return false;
    const Text content = text_.substr(i_ + 1, close - i_ - 1);
    if (!content.starts_with(U"http://") && !content.starts_with(U"https://")) return false;
    if (std::ranges::any_of(content, [](char32_t ch) { return base::is_white_space(ch); })) return false;
    const std::string target = latex_url_escape(utf8_of(content), UrlCommand::url);
    if (target.size() > kMaxLinkTargetBytes) {
      // Too long for one line: the address as text, which breaks between its characters.
      flush_latex_text(pending_, out_);
      append_latex_escaped(out_, utf8_of(content));
      i_ = close + 1;
    } else {
      emit("\\url{" + target + "}", close + 1);
    }
    return true;
  }

  bool link() {
    const auto found = link_at(text_, i_, finder_);
    if (!found) return false;
    const std::string target = latex_url_escape(utf8_of(found->target));
    if (target.size() > kMaxLinkTargetBytes) {
      emit_nested({}, found->text, {}, found->end, place_);  // the link's text alone
    } else {
      emit_nested("\\href{" + target + "}{", found->text, "}", found->end, link_place());
    }
    return true;
  }

  Text text_;
  int depth_;
  InlinePlace place_;
  ClosingFinder finder_;
  std::size_t i_ = 0;
  std::string& out_;
  LatexBudget* budget_;
  std::string pending_;
  std::string scratch_;
  bool reading_only_ = false;
  std::size_t unclosed_ticks_end_ = 0;  // just past the last backtick run that closed nothing
};

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : base::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool latex_sets_as_typed(char32_t c) { return c >= 0x80 && !(c >= 0xE000 && c <= 0xE003) && copied_unchanged(c); }

std::string latex_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_latex_escaped(out, text);
  return out;
}

std::size_t latex_written_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += written_width(base::next_scalar(text, i));
  return width;
}

std::string latex_escape_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_latex_escaped(out, text, true);
  return out;
}

namespace {

// The math symbol a Greek letter, an arrow or a mathematical operator is set as in verbatim
// text: a symbol command the guard admits (so the preamble defines it), or the Latin capital a
// Greek one looks like; none for other characters.
std::optional<std::string_view> verbatim_math_symbol(char32_t c) {
  const bool greek = c >= 0x0391 && c <= 0x03F5;
  const bool arrow_or_operator = c >= 0x2190 && c <= 0x22FF;
  if (!greek && !arrow_or_operator) return std::nullopt;
  const auto name = tools::openstax::mathml::unicode_to_latex_symbol(c);
  if (!name || name->empty()) return std::nullopt;
  if (name->size() == 1 && is_ascii_letter_char(static_cast<unsigned char>((*name)[0]))) return name;
  if (!name->starts_with('\\') || !std::all_of(name->begin() + 1, name->end(), [](char b) { return is_ascii_letter_char(static_cast<unsigned char>(b)); })) {
    return std::nullopt;
  }
  const guard_detail::Command* command = guard_detail::find_guard_command(name->substr(1));
  if (command == nullptr || !(command->modes & guard_detail::kMathMode) || command->arity() != 0 ||
      command->kind == guard_detail::Kind::special) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::string latex_unicode_declarations(std::string_view document) {
  std::vector<char32_t> used;
  for (std::size_t i = 0; i < document.size();) {
    if (static_cast<unsigned char>(document[i]) < 0x80) {
      ++i;
      continue;
    }
    const char32_t c = base::next_scalar(document, i);
    if (verbatim_math_symbol(c) && std::ranges::find(used, c) == used.end()) used.push_back(c);
  }
  std::ranges::sort(used);
  std::string out;
  for (char32_t c : used) {
    char line[96];
    const std::string_view name = *verbatim_math_symbol(c);
    std::snprintf(line, sizeof line, "\\DeclareUnicodeCharacter{%04X}{\\ensuremath{%.*s}}\n", static_cast<unsigned>(c),
                  static_cast<int>(name.size()), name.data());
    out += line;
  }
  return out;
}

std::string latex_verbatim_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::next_scalar(text, i);
    if (c == 0x0133 || c == 0x0132) {
      out += c == 0x0133 ? "ij" : "IJ";  // the typewriter font has no ĳ or Ĳ
    } else if (copied_unchanged(c) || c == 0x00B5 || c == 0x00D7 || c == 0x00F7 || c == 0x00B0 || c == 0x00A0 || c == 0x00C5 ||
        verbatim_math_symbol(c)) {
      base::append_utf8(out, c);
    } else {
      char digits[16];
      std::snprintf(digits, sizeof digits, "U+%04X", static_cast<unsigned>(c));
      out += digits;
    }
  }
  return out;
}

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_line_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Just past the token of `line` at `at` that no break may split: a control word (with the
// braced address after \url or \href), a control symbol, a UTF-8 character, one byte.
std::size_t unbreakable_end(std::string_view line, std::size_t at) {
  std::size_t end = at + 1;
  if (line[at] == '\\' && end < line.size()) {
    if (is_line_letter(line[end])) {
      while (end < line.size() && is_line_letter(line[end])) ++end;
      const std::string_view word = line.substr(at + 1, end - at - 1);
      if ((word == "url" || word == "href") && end < line.size() && line[end] == '{') {
        int level = 0;
        for (; end < line.size(); ++end) {
          if (line[end] == '\\') {
            ++end;
          } else if (line[end] == '{') {
            ++level;
          } else if (line[end] == '}' && --level == 0) {
            return end + 1;
          }
        }
        return line.size();
      }
      return end;
    }
    ++end;  // a control symbol, or the backslash before a UTF-8 character
  }
  while (end < line.size() && is_utf8_continuation(line[end])) ++end;
  return std::min(end, line.size());
}

// Appends `line` to `out` broken as break_long_latex_lines says, without its line end. TeX drops
// the spaces that end a line, so they go first: no piece after a break is blank (a paragraph end).
void append_broken_line(std::string_view line, std::string& out) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  std::size_t start = 0;  // where the current output line begins, in `line`
  std::size_t space = std::string_view::npos;     // the last space after `start`
  std::size_t boundary = std::string_view::npos;  // the last place between two tokens after `start`
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == '%') break;  // a comment to the line's end: left whole
    if (at - start > kLatexLineBytes) {
      if (space != std::string_view::npos && (boundary == std::string_view::npos || space > boundary)) {
        out.append(line.substr(start, space - start));
        out += '\n';
        start = space + 1;
      } else if (boundary != std::string_view::npos) {
        out.append(line.substr(start, boundary - start));
        out += "%\n";
        start = boundary;
      }
      space = boundary = std::string_view::npos;
    }
    const std::size_t end = unbreakable_end(line, at);
    if (line[at] == ' ') {
      space = at;
    } else if (end < line.size() && line[end] != ' ' && end > start) {
      boundary = end;
    }
    at = end;
  }
  out.append(line.substr(start));
}

// A verbatim line cut into pieces of at most `kLatexLineBytes`, each at a character's start.
void append_wrapped_line(std::string_view line, std::string& out) {
  while (line.size() > kLatexLineBytes) {
    std::size_t cut = kLatexLineBytes;
    while (cut > 0 && is_utf8_continuation(line[cut])) --cut;
    if (cut == 0) cut = kLatexLineBytes;
    out.append(line.substr(0, cut));
    out += '\n';
    line.remove_prefix(cut);
  }
  out.append(line);
}

}  // namespace

std::string break_long_latex_lines(std::string_view document) {
  std::string out;
  out.reserve(document.size() + document.size() / kLatexLineBytes * 2);
  bool verbatim = false;
  std::size_t start = 0;
  while (start < document.size()) {
    const std::size_t newline = document.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? document.size() : newline;
    const std::string_view line = document.substr(start, end - start);
    if (verbatim && base::trim_start(line).starts_with("\\end{verbatim}")) verbatim = false;
    if (line.size() <= kLatexLineBytes) {
      out.append(line);
    } else if (verbatim) {
      append_wrapped_line(line, out);
    } else {
      append_broken_line(line, out);
    }
    if (!verbatim && line.ends_with("\\begin{verbatim}")) verbatim = true;
    if (newline == std::string_view::npos) break;
    out += '\n';
    start = newline + 1;
  }
  return out;
}

std::string latex_url_escape(std::string_view target, UrlCommand command) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  bool fragment = false;
  for (char ch : target) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '#' && fragment && command == UrlCommand::href) {
      // \href ends the address at a second "#": the fragment's own are encoded.
      out += "\\%23";
    } else if (ch == '#' || ch == '%') {
      fragment = fragment || ch == '#';
      out += '\\';
      out += ch;
    } else if (ch == ' ' || ch == '$' || ch == '\\' || ch == '^' || ch == '{' || ch == '}' || byte >= 0x80 || byte < 0x20 ||
               byte == 0x7F) {
      // Bytes outside printable ASCII are encoded too: pdfLaTeX cannot set them in \url. The
      // "%" of the encoding is escaped like a literal one: inside another command's argument (a
      // highlight, bold text) a bare "%" would comment out the rest of the line.
      out += "\\%";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string math_env_to_latex(std::string_view formula) {
  const std::string_view trimmed = base::trim(formula);
  if (!trimmed.starts_with("\\begin{")) return std::string(formula);
  const auto close = trimmed.find('}', 7);
  if (close == std::string_view::npos) return std::string(formula);
  const std::string_view name = trimmed.substr(7, close - 7);
  static constexpr std::array<std::string_view, 8> kRewritten = {"align",   "align*",   "gather",   "gather*",
                                                                  "alignat", "alignat*", "equation", "equation*"};
  if (std::ranges::find(kRewritten, name) == kRewritten.end()) return std::string(formula);
  const std::string closing = "\\end{" + std::string(name) + "}";
  if (!trimmed.ends_with(closing) || trimmed.size() < close + 1 + closing.size()) return std::string(formula);
  const std::string_view body = trimmed.substr(close + 1, trimmed.size() - closing.size() - close - 1);
  const std::string_view bare = name.ends_with('*') ? name.substr(0, name.size() - 1) : name;
  if (bare == "equation") return std::string(base::trim(body));
  const std::string_view rewritten = bare == "gather" ? "gathered" : bare == "alignat" ? "alignedat" : "aligned";
  return "\\begin{" + std::string(rewritten) + "}" + std::string(body) + "\\end{" + std::string(rewritten) + "}";
}

std::string formula_text_as_typed(std::string_view formula) { return TypedText(formula).run(); }

std::string inline_markdown_to_latex(std::string_view text, InlinePlace place, LatexBudget* budget) {
  const std::u32string chars = base::decode_utf8(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  InlineConverter(chars, 0, place, out, budget).run();
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> inline_markdown_units(std::string_view text) {
  const std::u32string chars = base::decode_utf8(text);
  // The byte offset of each character, and of the end.
  std::vector<std::size_t> offsets;
  offsets.reserve(chars.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    base::next_scalar(text, i);
  }
  offsets.push_back(text.size());
  std::string unused;
  auto units = InlineConverter(chars, 0, InlinePlace::text, unused, nullptr).units();
  for (auto& [start, end] : units) {
    start = offsets[std::min(start, offsets.size() - 1)];
    end = offsets[std::min(end, offsets.size() - 1)];
  }
  return units;
}

HighlightMarksPass::HighlightMarksPass() { ++t_marks_pass; }
HighlightMarksPass::~HighlightMarksPass() { --t_marks_pass; }

bool holds_row_break(std::string_view latex) {
  int environments = 0;
  ClosingSearch<char> search(latex);
  for (std::size_t i = 0; i < latex.size(); ++i) {
    if (latex[i] != '\\' || i + 1 >= latex.size()) continue;
    if (latex[i + 1] == '\\') {
      if (environments == 0) return true;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < latex.size() && is_ascii_letter_char(static_cast<unsigned char>(latex[j]))) ++j;
    const std::string_view word = latex.substr(i + 1, j - i - 1);
    if (word == "begin") ++environments;
    if (word == "end" && environments > 0) --environments;
    if (word == "substack") {
      while (j < latex.size() && latex[j] == ' ') ++j;
      // The rows of \substack are its own.
      if (j < latex.size() && latex[j] == '{') {
        const std::size_t close = search.matching(j);
        if (close != std::string_view::npos) j = close + 1;
      }
    }
    i = std::max(i + 1, j - 1);
  }
  return false;
}

std::optional<InlineLink> parse_inline_link(std::u32string_view text, std::size_t position) {
  ClosingFinder finder(text);
  return link_at(text, position, finder);
}

std::string latex_escaped_text(std::string_view text) {
  return "``" + latex_escape_text(collapse_whitespace(text)) + "''";
}

void flush_latex_text(std::string& pending, std::string& output) {
  if (pending.empty()) return;
  append_latex_escaped(output, pending);
  pending.clear();
}

std::string guard_leading_bracket(std::string text) {
  if (text.starts_with('[')) text.insert(0, "{}");
  return text;
}

void latex_paragraph_lines(std::vector<std::string>& lines, std::vector<std::string>& paragraphs, LatexBudget* budget) {
  if (lines.empty()) return;
  std::string paragraph;
  bool after_break = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    const bool hard_break = !last && (line.ends_with("  ") || line.ends_with('\\'));
    if (hard_break && line.ends_with('\\') && !line.ends_with("\\\\")) line.remove_suffix(1);
    if (i > 0) paragraph += '\n';
    std::string converted = inline_markdown_to_latex(base::trim(line), InlinePlace::text, budget);
    paragraph += after_break ? guard_leading_bracket(std::move(converted)) : converted;
    if (hard_break) paragraph += " \\\\";
    after_break = hard_break;
  }
  paragraphs.push_back(std::move(paragraph));
  lines.clear();
}

}  // namespace corvanel::notebook::latex
