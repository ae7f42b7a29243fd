#include "notebook/latex/highlight.h"

#include "base/unicode.h"
#include "notebook/closing_search.h"
#include "notebook/latex/blocks.h"
#include "notebook/latex/guard.h"
#include "notebook/latex/inline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace corvanel::notebook::latex {
namespace {

// The marks: noncharacters, which no learner's text brings in (a learner's own are replaced
// first). U+FDD0 closes a piece, U+FDD1 to U+FDD3 open a key, exam or confusing one.
constexpr char32_t kCloseMark = 0xFDD0;
constexpr char32_t kFirstOpenMark = 0xFDD1;
// The marks' UTF-8 bytes: EF B7 90 to EF B7 93.
constexpr std::string_view kMarkLead = "\xEF\xB7";

bool is_mark_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text.substr(i, 2) == kMarkLead && static_cast<unsigned char>(text[i + 2]) >= 0x90 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x93;
}
int mark_value(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i + 2]) - 0x90; }

// The text with each mark a learner typed replaced by U+FFFD (as many bytes): only the
// writer's own marks stay.
std::string without_typed_marks(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find(kMarkLead); at != std::string::npos; at = out.find(kMarkLead, at + 1)) {
    if (is_mark_at(out, at)) out.replace(at, 3, "\xEF\xBF\xBD");
  }
  return out;
}

bool holds_marks(std::string_view text) {
  for (std::size_t at = text.find(kMarkLead); at != std::string_view::npos; at = text.find(kMarkLead, at + 1)) {
    if (is_mark_at(text, at)) return true;
  }
  return false;
}

bool is_letter_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::array<std::string_view, 12> kKeptTextCommands = {"textnormal", "textbf", "textit", "textmd", "textrm", "textsc",
                                                                "textsf",     "textsl", "texttt", "textup", "emph",   "cvtt"};

}  // namespace

std::string_view highlight_colour_name(HighlightColor color) {
  switch (color) {
    case HighlightColor::key: return "cvhlkey";
    case HighlightColor::exam: return "cvhlexam";
    case HighlightColor::confusing: return "cvhlconfusing";
  }
  return "cvhlkey";
}

namespace {

// One piece of LaTeX as the highlight reads it. Groups and closing dollars are found as TeX
// finds them in what the converters wrote: a backslash passes over the character after it, and
// a formula's end is never inside one of its groups (the "$" of a formula in its \text{...}).
enum class ItemKind {
  display_math,  // "$$...$$" or "\[...\]"
  inline_math,   // "$...$" or "\(...\)"
  text_command,  // one of kKeptTextCommands with exactly one brace group
  command,       // any other control word with its "*" and the groups after it
  group,         // "{...}"
  wide_char,     // one character outside ASCII
  other,         // a control symbol, an unclosed opener or one character
};
struct Item {
  ItemKind kind;
  std::size_t end;          // just past the item
  std::string_view inner;   // the math, or a text command's argument
  std::string_view name;    // a command's name
};

class ItemReader {
 public:
  explicit ItemReader(std::string_view latex) : latex_(latex), search_(latex) {}

  Item read(std::size_t i) {
    constexpr std::size_t npos = std::string_view::npos;
    const char c = latex_[i];
    if (c == '$') {
      const bool display = i + 1 < latex_.size() && latex_[i + 1] == '$';
      const std::string_view delimiter = display ? "$$" : "$";
      const std::size_t close = search_.find_outside_groups(delimiter, i + delimiter.size());
      if (close == npos) return {ItemKind::other, i + delimiter.size(), {}, {}};
      return {display ? ItemKind::display_math : ItemKind::inline_math, close + delimiter.size(),
              latex_.substr(i + delimiter.size(), close - i - delimiter.size()), {}};
    }
    if (c == '\\' && i + 1 < latex_.size() && (latex_[i + 1] == '[' || latex_[i + 1] == '(')) {
      const bool display = latex_[i + 1] == '[';
      const std::size_t close = search_.find_outside_groups(display ? "\\]" : "\\)", i + 2);
      if (close == npos) return {ItemKind::other, i + 2, {}, {}};
      return {display ? ItemKind::display_math : ItemKind::inline_math, close + 2, latex_.substr(i + 2, close - i - 2), {}};
    }
    if (c == '\\' && i + 1 < latex_.size() && is_letter_byte(latex_[i + 1])) {
      std::size_t j = i + 1;
      while (j < latex_.size() && is_letter_byte(latex_[j])) ++j;
      const std::string_view name = latex_.substr(i + 1, j - i - 1);
      if (j < latex_.size() && latex_[j] == '*') ++j;
      const std::size_t groups_from = j;
      std::size_t groups = 0;
      bool only_brace_group = true;
      while (j < latex_.size() && (latex_[j] == '{' || latex_[j] == '[')) {
        const std::size_t close = search_.matching(j);
        if (close == npos) break;
        if (latex_[j] != '{') only_brace_group = false;
        j = close + 1;
        ++groups;
      }
      if (groups == 1 && only_brace_group && std::ranges::find(kKeptTextCommands, name) != kKeptTextCommands.end()) {
        return {ItemKind::text_command, j, latex_.substr(groups_from + 1, j - groups_from - 2), name};
      }
      return {ItemKind::command, j, {}, name};
    }
    if (c == '\\') return {ItemKind::other, std::min(i + 2, latex_.size()), {}, {}};
    if (c == '{') {
      const std::size_t close = search_.matching(i);
      if (close != npos) return {ItemKind::group, close + 1, {}, {}};
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t next = i;
      base::next_scalar(latex_, next);
      return {ItemKind::wide_char, next, {}, {}};
    }
    return {ItemKind::other, i + 1, {}, {}};
  }

 private:
  std::string_view latex_;
  ClosingSearch<char> search_;
};

// How long a formula, call or group may be to stand in a box of the highlight's colour: a box
// never breaks at a line's end, and a longer one might not fit the line.
constexpr std::size_t kBoxedBytes = 64;
// How long a word soul may read: it measures each word whole, and past a few thousand letters
// the width overflows TeX's largest dimension ("Dimension too large"). A longer word stands
// beside the highlight, as an unhighlighted one would.
constexpr std::size_t kSoulWordBytes = 320;
// What soul's typesetting of highlighted text costs, in the budget's units (a token of a formula
// at weight one, about 10 µs): fourteen for each letter, blank or box it splits the text into (a
// 120 KB reply under highlights took 8.3 s more than without, for some 65 KB in \hl), and twenty
// for each \hl (5,000 one-letter calls took 0.66 s more than the letters alone). What it sets of
// a formula inside \hl it sets again, `LatexBudget::kHighlightTimes` times in all.
constexpr std::uint64_t kSoulWorkPerItem = 14;
constexpr std::uint64_t kSoulWorkPerCall = 20;
// And more for each item the longer the paragraph (or table cell) it stands in: soul takes back
// what it set at each item (\unskip), and TeX finds the end of the list it takes from by
// walking it from the paragraph's start. One unit for each thousand items of the paragraph: an
// 8 KB highlight of "x ~y ~z " took 1.4 s alone and 7.8 s in a paragraph of 72 KB, and a 100 KB
// paragraph highlighted whole exhausted TeX's main memory.
constexpr std::uint64_t kParagraphItemsPerWork = 1000;

// Whether the item cannot stand inside \hl and is set beside it. soul expands its argument
// before it reads it and redefines \\ while it typesets each word, which takes apart rows,
// \hline, \sideset or an mhchem arrow with a formula over it; so a formula, call or group that
// holds a control sequence of its own stands beside the highlight, and a display (which soul
// cannot hold, and whose \tag or split needs display mode) does too. So does a formula too long
// for the unbreakable box soul would put it in, and a chemistry or unit call: soul would set
// its box some eight times over, and mhchem's and siunitx's parsers are slow (a \ce in \hl
// cost what eight beside it did).
bool stands_beside(const Item& item, std::string_view text);

// Whether one item at the LaTeX's own level, with its text, is one that `is` says.
template <typename Predicate>
bool holds_item(std::string_view latex, Predicate is) {
  ItemReader reader(latex);
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    if (is(item, latex.substr(i, item.end - i))) return true;
    i = item.end;
  }
  return false;
}

bool holds_beside(std::string_view latex) { return holds_item(latex, stands_beside); }

bool stands_beside(const Item& item, std::string_view text) {
  switch (item.kind) {
    case ItemKind::display_math: return true;
    case ItemKind::inline_math: return item.inner.find('\\') != std::string_view::npos || text.size() > kBoxedBytes;
    case ItemKind::text_command: return holds_beside(item.inner);
    case ItemKind::command:
      // An address (\url) and a place to break (\allowbreak) stand beside too: a box would
      // keep the line from breaking there. So does every link: soul expands what it reads, and
      // the address would reach hyperref expanded (a "~" as a no-break space's commands).
      return text.find('\\', 1) != std::string_view::npos || is_text_unit_call(item.name) || item.name == "href" ||
             item.name == "url" || item.name == "allowbreak";
    case ItemKind::group: return text.find('\\') != std::string_view::npos;
    case ItemKind::wide_char:
    case ItemKind::other: return false;
  }
  return false;
}

// The address and text of "\href{address}{text}", when the item is one.
std::optional<std::pair<std::string_view, std::string_view>> href_parts(std::string_view text) {
  if (!text.starts_with("\\href{")) return std::nullopt;
  ClosingSearch<char> search(text);
  const std::size_t open = 5;
  const std::size_t close = search.matching(open);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '{') return std::nullopt;
  const std::size_t end = search.matching(close + 1);
  if (end != text.size() - 1) return std::nullopt;
  return std::make_pair(text.substr(0, close + 1), text.substr(close + 2, end - close - 2));
}

bool is_blank_item(std::string_view text) { return text == " " || text == "\n" || text == "\t"; }
// Where a word ends for soul: a blank, or a place to break the line.
bool ends_word(const Item& item, std::string_view text) {
  return is_blank_item(text) || (item.kind == ItemKind::command && item.name == "allowbreak");
}

// The address of "\url{address}" as it is shown: the link target with "\#" and "\%" read back.
std::string url_shown(std::string_view text) {
  const std::string_view target = text.substr(5, text.size() - 6);
  std::string shown;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '\\' && i + 1 < target.size()) ++i;
    shown += target[i];
  }
  return shown;
}

// The letters, blanks and boxes soul splits `latex` (what is to stand in \hl) into.
std::uint64_t soul_items(std::string_view latex) {
  ItemReader reader(latex);
  std::uint64_t items = 0;
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    items += item.kind == ItemKind::text_command ? 1 + soul_items(item.inner) : 1;
    i = item.end;
  }
  return items;
}

// Draws the formulas of `latex` from the budget again, as many times as the budget's `Times`
// say; false when it cannot.
bool draw_formulas_again(LatexBudget* budget, std::string_view latex) {
  ItemReader reader(latex);
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    if (item.kind == ItemKind::inline_math && !latex_guard(item.inner, false, GuardPlace::inline_math, budget)) return false;
    if (item.kind == ItemKind::text_command && !draw_formulas_again(budget, item.inner)) return false;
    i = item.end;
  }
  return true;
}

// The budget soul's work on a piece is drawn from, and how many items the paragraph (or table
// cell) the piece stands in holds.
struct SoulBudget {
  SoulBudget(LatexBudget* budget, std::uint64_t paragraph_items = 0) : budget(budget), paragraph_items(paragraph_items) {}
  LatexBudget* budget;
  std::uint64_t paragraph_items;
};

// Draws from the budget what soul's \hl of `run` costs: the call and its items, more in a long
// paragraph, and the formulas it sets again (drawn once already as the text was converted).
// False when the budget cannot: the run is then written without its highlight.
bool draw_soul_work(const SoulBudget& soul, std::string_view run) {
  if (soul.budget == nullptr) return true;
  const std::uint64_t per_item = kSoulWorkPerItem + soul.paragraph_items / kParagraphItemsPerWork;
  if (!soul.budget->draw(kSoulWorkPerCall + per_item * soul_items(run))) return false;
  const LatexBudget::Times again(soul.budget, LatexBudget::kHighlightTimes - 1);
  return draw_formulas_again(soul.budget, run);
}

// Whether the LaTeX holds a blank or a place to break at its own level.
bool holds_word_end(std::string_view latex) { return holds_item(latex, ends_word); }

// The LaTeX of one highlighted piece: what soul can read in \hl, each formula, call or group
// soul would take apart in a box of the highlight's colour beside it (a box soul never opens)
// or, too long for a box, beside it as written, a display beside it as written, a text command
// or a link's text around such an item split at it, and a word too long for soul beside it.
std::string highlighted_piece(std::string_view latex, std::string_view colour, const SoulBudget& budget) {
  struct Piece {
    Item item;
    std::string_view text;
    bool beside;
    bool long_word = false;  // part of a word too long for soul: written as it is
  };
  std::vector<Piece> items;
  ItemReader reader(latex);
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    const std::string_view text = latex.substr(i, item.end - i);
    items.push_back({item, text, stands_beside(item, text)});
    i = item.end;
  }
  // Words too long for soul: every item of one stands beside.
  for (std::size_t first = 0; first < items.size();) {
    std::size_t last = first;
    std::size_t bytes = 0;
    while (last < items.size() && !ends_word(items[last].item, items[last].text)) bytes += items[last++].text.size();
    if (bytes > kSoulWordBytes) {
      for (std::size_t k = first; k < last; ++k) items[k].beside = items[k].long_word = true;
    }
    first = last + 1;
  }

  std::string out;
  std::string run;  // what goes to soul next
  const auto flush = [&] {
    if (run.empty()) return;
    if (draw_soul_work(budget, run)) {
      out += "{\\sethlcolor{" + std::string(colour) + "}\\hl{" + protect_for_highlight(run) + "}}";
    } else {
      out += run;
      if (budget.budget != nullptr) budget.budget->leave_out_highlight();
    }
    run.clear();
  };
  for (const Piece& piece : items) {
    const std::string_view text = piece.text;
    if (!piece.beside) {
      run += text;
      continue;
    }
    flush();
    const Item& item = piece.item;
    if (item.kind == ItemKind::text_command && !(piece.long_word && !holds_word_end(item.inner))) {
      // Split at what stands beside inside it; a part of a long word with no blank or break of
      // its own is written as the rest of the word is.
      out += "\\" + std::string(item.name) + "{" + highlighted_piece(item.inner, colour, budget) + "}";
    } else if (const auto link = item.kind == ItemKind::command ? href_parts(text) : std::nullopt) {
      // The link's text breaks at the line's end as any text does.
      out += std::string(link->first) + "{" + highlighted_piece(link->second, colour, budget) + "}";
    } else if (item.kind == ItemKind::command && item.name == "url" && text.ends_with('}')) {
      // An address, which \url breaks at the line's end, as a link whose shown text breaks where
      // the text writer lets a long word break, highlighted piece by piece.
      out += "\\href{" + latex_url_escape(url_shown(text)) + "}{\\cvtt{" +
             highlighted_piece(latex_escape_code(url_shown(text)), colour, budget) + "}}";
    } else if (item.kind == ItemKind::command && item.name == "allowbreak") {
      out += text;
    } else if (piece.long_word || item.kind == ItemKind::display_math || text.size() > kBoxedBytes) {
      out += text;
    } else {
      out += "{\\setlength{\\fboxsep}{0pt}\\colorbox{" + std::string(colour) + "}{" + std::string(text) + "}}";
    }
  }
  flush();
  return out;
}

// Control words that end a line, a paragraph or a table cell, or belong to a block: a piece
// holding one is not set in \hl.
constexpr std::array<std::string_view, 17> kBlockWords = {
    "par",     "item",      "begin",         "end",      "section",     "subsection", "subsubsection", "paragraph", "subparagraph",
    "hline",   "toprule",   "midrule",       "bottomrule", "noindent",  "newline",    "linebreak",     "centering"};

// The groups whose text a highlight may stand in: a kept text command's, a heading's, and a
// link's text (the group after \href's address).
bool is_text_group_command(std::string_view name) {
  return std::ranges::find(kKeptTextCommands, name) != kKeptTextCommands.end() || name == "section" ||
         name == "subsection" || name == "subsubsection" || name == "paragraph" || name == "subparagraph";
}

// Where a list TeX builds ends: a paragraph's end, an item, a heading, a table's rule, row head
// or cell.
bool ends_paragraph(const Item& item, std::string_view text, std::string_view after) {
  static constexpr std::array<std::string_view, 11> kEnds = {"par",        "item",          "begin",     "end",
                                                             "section",    "subsection",    "subsubsection",
                                                             "paragraph",  "subparagraph",  "hline",     "endhead"};
  if (item.kind == ItemKind::command) return std::ranges::find(kEnds, item.name) != kEnds.end();
  return text == "&" || (text == "\n" && after.starts_with('\n'));
}

// The paragraphs (and cells) of converted LaTeX: where each starts and how many items soul
// would split it into.
struct ParagraphItems {
  std::size_t start;
  std::uint64_t items;
};
std::vector<ParagraphItems> paragraph_items(std::string_view latex) {
  std::vector<ParagraphItems> paragraphs = {{0, 0}};
  ItemReader reader(latex);
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    const std::string_view text = latex.substr(i, item.end - i);
    i = item.end;
    if (ends_paragraph(item, text, latex.substr(i))) {
      paragraphs.push_back({i, 0});
    } else {
      paragraphs.back().items += item.kind == ItemKind::text_command ? 1 + soul_items(item.inner) : 1;
    }
  }
  return paragraphs;
}

// Pairs the marks of the converted text as TeX will read it: a pair becomes a highlight only
// when both marks stand in text (no formula, no argument but a text's), in the same group, and
// the piece between them closes every group, formula and environment it opens and holds no
// cell, row or paragraph end. Any other mark is dropped and its piece written as it is.
class MarkPairing {
 public:
  MarkPairing(std::string_view converted, LatexBudget* budget)
      : in_(converted), budget_(budget), paragraphs_(budget != nullptr ? paragraph_items(converted) : std::vector<ParagraphItems>{}) {}

  std::string run() {
    out_.reserve(in_.size());
    groups_.push_back({true, {}});
    for (std::size_t i = 0; i < in_.size();) i = step(i);
    return std::move(out_);
  }

 private:
  enum class Math { none, dollar, dollars, paren, bracket };
  struct Group {
    bool text;              // a highlight may stand here
    std::string_view name;  // the command the group is an argument of
  };
  struct Open {
    std::size_t in_at;   // where the piece starts in the converted text
    std::size_t out_at;  // where the piece starts in the output
    std::size_t depth;
    int environments;
    HighlightColor colour;
  };

  std::size_t step(std::size_t i) {
    if (is_mark_at(in_, i)) {
      mark(mark_value(in_, i), i);
      return i + 3;
    }
    const char c = in_[i];
    if (c == '\\') return control(i);
    out_ += c;
    if (c == '$') {
      if (i + 1 < in_.size() && in_[i + 1] == '$') {
        out_ += '$';
        toggle(Math::dollars);
        return i + 2;
      }
      toggle(Math::dollar);
    } else if (c == '{') {
      open_group(i);
    } else if (c == '}') {
      if (groups_.size() > 1) {
        last_closed_ = groups_.back().name;
        groups_.pop_back();
      } else {
        spoil();
      }
      if (open_ && groups_.size() - 1 < open_->depth) spoil();
      last_closed_end_ = i + 1;
    } else if (c == '&' && math_ == Math::none && !in_address()) {
      spoil();
    } else if (c == '\n' && i + 1 < in_.size() && in_[i + 1] == '\n') {
      spoil();
    }
    return i + 1;
  }

  std::size_t control(std::size_t i) {
    if (i + 1 >= in_.size()) {
      out_ += '\\';
      return i + 1;
    }
    const char next = in_[i + 1];
    if (!is_letter_byte(next)) {
      out_ += in_.substr(i, 2);
      if (next == '(' || next == '[') toggle(next == '(' ? Math::paren : Math::bracket);
      if (next == ')' || next == ']') toggle(next == ')' ? Math::paren : Math::bracket);
      if (next == '\\' && math_ == Math::none) spoil();  // a line end
      return i + 2;
    }
    std::size_t j = i + 1;
    while (j < in_.size() && is_letter_byte(in_[j])) ++j;
    const std::string_view name = in_.substr(i + 1, j - i - 1);
    out_ += in_.substr(i, j - i);
    if (name == "begin") ++environments_;
    if (name == "end") --environments_;
    if (math_ == Math::none && std::ranges::find(kBlockWords, name) != kBlockWords.end()) spoil();
    last_word_ = name;
    last_word_end_ = j < in_.size() && in_[j] == '*' ? j + 1 : j;
    return j;
  }

  // Whether the scan stands in the address of \href or \url, where "&" is a character of the
  // address (inside braces, so no cell's end).
  bool in_address() const { return groups_.back().name == "href" || groups_.back().name == "url"; }

  void open_group(std::size_t at) {
    const Group& parent = groups_.back();
    std::string_view name;
    bool text = parent.text;
    if (last_word_end_ == at) {
      name = last_word_;
      text = text && is_text_group_command(name);
    } else if (last_closed_end_ == at && last_closed_ == "href") {
      name = "href text";
    } else if (last_closed_end_ == at) {
      text = false;  // a further argument of a command
    }
    groups_.push_back({text, name});
  }

  void toggle(Math kind) {
    if (math_ == Math::none) {
      math_ = kind;
    } else if (math_ == kind) {
      math_ = Math::none;
    } else {
      spoil();  // a delimiter that closes another kind of formula
    }
  }

  void spoil() {
    if (open_) open_->environments = kSpoilt;
  }

  void mark(int value, std::size_t at) {
    if (value != 0) {
      // An opening mark: a piece already open is written as it is.
      open_.reset();
      if (math_ == Math::none && groups_.back().text) {
        open_ = Open{at, out_.size(), groups_.size() - 1, environments_, static_cast<HighlightColor>(value - 1)};
      }
      return;
    }
    if (!open_) return;  // a closing mark that closes nothing
    const Open open = *open_;
    open_.reset();
    if (open.environments == kSpoilt || open.environments != environments_ || groups_.size() - 1 != open.depth ||
        math_ != Math::none) {
      return;
    }
    const std::string inner = out_.substr(open.out_at);
    out_.resize(open.out_at);
    out_ += highlighted_piece(inner, highlight_colour_name(open.colour), SoulBudget(budget_, paragraph_items_at(open.in_at)));
  }

  // The items of the paragraph (or cell) that holds `in_at`.
  std::uint64_t paragraph_items_at(std::size_t in_at) const {
    const auto after = std::ranges::upper_bound(paragraphs_, in_at, {}, &ParagraphItems::start);
    return after == paragraphs_.begin() ? 0 : std::prev(after)->items;
  }

  static constexpr int kSpoilt = -1'000'000;

  std::string_view in_;
  LatexBudget* budget_;
  std::vector<ParagraphItems> paragraphs_;  // with a budget
  std::string out_;
  std::vector<Group> groups_;
  Math math_ = Math::none;
  int environments_ = 0;
  std::optional<Open> open_;
  std::string_view last_word_;
  std::size_t last_word_end_ = std::string_view::npos;
  std::string_view last_closed_;
  std::size_t last_closed_end_ = std::string_view::npos;
};

}  // namespace

std::string protect_for_highlight(std::string_view latex) {
  ItemReader reader(latex);
  std::string out;
  for (std::size_t i = 0; i < latex.size();) {
    const Item item = reader.read(i);
    const std::string_view text = latex.substr(i, item.end - i);
    i = item.end;
    switch (item.kind) {
      case ItemKind::display_math: out += "\\mbox{$\\displaystyle " + std::string(item.inner) + "$}"; break;
      case ItemKind::inline_math: out += "\\mbox{$" + std::string(item.inner) + "$}"; break;
      case ItemKind::text_command: out += "\\" + std::string(item.name) + "{" + protect_for_highlight(item.inner) + "}"; break;
      case ItemKind::command:
      case ItemKind::group:
      case ItemKind::wide_char:
        // soul splits its argument byte by byte, which tears a UTF-8 character apart: boxed
        // whole, like a command and its arguments.
        out += "\\mbox{" + std::string(text) + "}";
        break;
      case ItemKind::other:
        // The text fonts have no braces: \{ and \} are set as math, where soul's trial
        // typesetting finds breaks it cannot rebuild ("Reconstruction failed" on \{\}\}\{\}a).
        if (text == "\\{" || text == "\\}") {
          out += "\\mbox{" + std::string(text) + "}";
        } else {
          out += text;
        }
        break;
    }
  }
  return out;
}

std::string render_highlighted_latex(const std::unordered_map<std::string, std::vector<HighlightSpan>>& spans,
                                     const ExportItem& item, std::string_view markdown, LatexBudget* budget) {
  const std::vector<HighlightSpan> pieces = item_highlight_pieces(spans, item);
  if (pieces.empty() && !holds_marks(markdown)) return markdown_blocks_to_latex(markdown, LatexNesting{.budget = budget});
  const std::string text = without_typed_marks(markdown);
  if (pieces.empty()) return markdown_blocks_to_latex(text, LatexNesting{.budget = budget});
  std::string marked;
  marked.reserve(text.size() + 6 * pieces.size());
  std::size_t copied = 0;
  for (const HighlightSpan& piece : pieces) {
    marked.append(text, copied, piece.start - copied);
    base::append_utf8(marked, kFirstOpenMark + static_cast<char32_t>(piece.color));
    marked.append(text, piece.start, piece.end - piece.start);
    base::append_utf8(marked, kCloseMark);
    copied = piece.end;
  }
  marked.append(text, copied);
  std::string converted;
  {
    // The text's formulas are drawn once here; soul's work on what stands in \hl, with the
    // formulas it sets again, as each piece is written (past the budget, without its highlight).
    const HighlightMarksPass marks;
    converted = markdown_blocks_to_latex(marked, LatexNesting{.budget = budget});
  }
  return MarkPairing(converted, budget).run();
}

}  // namespace corvanel::notebook::latex
