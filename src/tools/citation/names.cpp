/*
 * Author text is cut into pieces at commas and then into words, and constant word tables, compared
 * in ASCII lower case or exactly, pick out titles, suffixes and family particles. The number of
 * pieces left decides the reading: one piece is read given names first, two or more family first.
 * The writing functions work only from a finished `Name` and derive initials afresh at each call,
 * so nothing is cached and no state is shared between calls.
 */
#include "tools/citation/names.h"

#include "base/unicode.h"

#include <algorithm>
#include <array>

namespace corvanel::tools::citation {
namespace {

// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through untouched, so the result
// is still valid text for valid input and does not depend on the locale.
std::string ascii_lower_name_word(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "ma" is a degree only when written "MA": in any other spelling it is the name Ma.
bool is_title_or_degree(std::string_view word) {
  // Entries must be lower case, since the word is lowered before the search. Keep the array size
  // equal to the number of entries: a larger size would fill the rest with empty views, and an
  // empty word would then match. The same holds for the tables below.
  static constexpr std::array<std::string_view, 18> kDegrees = {
      "md",   "dr",   "jd",    "ms",   "phd",   "dr.",   "edd",   "mba",   "msc",
      "mfa",  "ph.d", "m.d.",  "prof", "j.d.",  "ph.d.", "prof.", "ed.d.", "dphil"};
  if (word == "MA") return true;
  const std::string lower = ascii_lower_name_word(word);
  return std::find(kDegrees.begin(), kDegrees.end(), lower) != kDegrees.end();
}

bool is_suffix_word(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kSuffixes = {"jr", "sr", "ii", "iv", "jr.", "sr.", "iii"};
  const std::string lower = ascii_lower_name_word(word);
  return std::find(kSuffixes.begin(), kSuffixes.end(), lower) != kSuffixes.end();
}

// Junior and senior: a suffix even after a single name ("Brink Jr."), where a Roman numeral
// may be a family name ("Naosuke Ii").
bool is_generation_word(std::string_view word) {
  const std::string lower = ascii_lower_name_word(word);
  return lower == "jr" || lower == "jr." || lower == "sr" || lower == "sr.";
}

// Compared without lowering, so capitals matter: "Tomas van Dyk" gives the family "van Dyk", while
// "Tomas Van Dyk" gives the family "Dyk" and the given names "Tomas Van".
bool is_family_particle(std::string_view word) {
  static constexpr std::array<std::string_view, 21> kParticles = {
      "y",   "de",  "da",  "di",  "du",  "la",  "le",  "al",  "el",  "van",  "von",
      "der", "den", "del", "dos", "das", "ter", "ten", "bin", "ibn", "della"};
  return std::find(kParticles.begin(), kParticles.end(), word) != kParticles.end();
}

// Takes the half-open range from `from` up to but not including `to`; an empty range gives the
// empty text, which `person_name` turns into no given names.
std::string join_name_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

// An ASCII letter or any alphabetic character from U+00AA on.
bool is_initial_letter(char32_t c) {
  return (c < 128 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) || (c >= 0xAA && base::is_alphabetic(c));
}

std::string upper_initial(char32_t c) {
  std::string letter;
  base::append_utf8(letter, c);
  return base::to_upper(letter) + ".";
}

// The initials of one word of the given names, or the empty text when it has no letter.
std::string word_initials(std::string_view word) {
  // "T.L." and "T.L": every full-stop piece one character long, each its own initial. The empty
  // piece after a closing full stop is not a piece of the name.
  std::vector<std::u32string> dotted;
  std::size_t from = 0;
  while (true) {
    const std::size_t to = word.find('.', from);
    dotted.push_back(base::decode_utf8(word.substr(from, to == std::string_view::npos ? word.size() - from : to - from)));
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  if (dotted.size() >= 2 && dotted.back().empty()) dotted.pop_back();
  // Length is counted in decoded characters, not bytes, so an accented letter still counts as one.
  // "J.-P." fails here because its second piece is "-P", and goes on to the hyphen rule, which
  // gives "J.-P.".
  if (dotted.size() >= 2 && std::all_of(dotted.begin(), dotted.end(), [](const std::u32string& p) { return p.size() == 1; })) {
    std::string out;
    for (const std::u32string& piece : dotted) out += (out.empty() ? "" : " ") + upper_initial(piece[0]);
    return out;
  }
  // Otherwise one initial per hyphen piece, kept together: "Anne-Marie" gives "A.-M.".
  std::string out;
  from = 0;
  // The bound is inclusive so that the last piece is handled too; after it `from` becomes size + 1
  // and the loop ends.
  while (from <= word.size()) {
    const std::size_t to = std::min(word.find('-', from), word.size());
    // Takes the first letter of the piece and skips anything before it, such as a bracket or quote
    // mark; a piece without a letter adds neither an initial nor a hyphen.
    for (char32_t c : base::decode_utf8(word.substr(from, to - from))) {
      if (is_initial_letter(c)) {
        out += (out.empty() ? "" : "-") + upper_initial(c);
        break;
      }
    }
    from = to + 1;
  }
  return out;
}

}  // namespace

Name person_name(std::string_view family, std::string_view given) {
  Name name;
  name.family = std::string(base::trim(family));
  const std::string_view given_text = base::trim(given);
  if (!given_text.empty()) name.given = std::string(given_text);
  return name;
}

std::vector<std::string> split_name_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view word : base::split_white_space(text)) {
    if (!is_title_or_degree(word)) words.emplace_back(word);
  }
  return words;
}

std::optional<Name> parse_person_names(std::string_view text) {
  std::string collapsed;
  for (std::string_view word : base::split_white_space(text)) collapsed += (collapsed.empty() ? "" : " ") + std::string(word);
  std::vector<std::string> pieces;
  std::optional<std::string> suffix;
  std::size_t from = 0;
  while (from <= collapsed.size()) {
    const std::size_t to = std::min(collapsed.find(',', from), collapsed.size());
    // `piece` is a view into `collapsed`, which must therefore stay unchanged during the loop; the
    // pieces that are kept are copied.
    const std::string_view piece = base::trim(std::string_view(collapsed).substr(from, to - from));
    from = to + 1;
    // Skipped before counting, so a degree between commas does not take the place of the given
    // names: "Wit, PhD, Lena" leaves "Wit" and "Lena".
    if (piece.empty() || is_title_or_degree(piece)) continue;
    // A suffix piece is not counted either, so "Tomas Brink, Jr." has one piece left and is read
    // given names first. If several occur, the last one wins.
    if (is_suffix_word(piece)) {
      suffix = std::string(piece);
      continue;
    }
    pieces.emplace_back(piece);
  }
  if (pieces.empty()) return std::nullopt;
  std::optional<Name> name;
  if (pieces.size() == 1) {
    std::vector<std::string> words = split_name_words(pieces[0]);
    // Reached by text made only of titles, such as "Dr. Prof.", which is no title as a whole piece
    // but loses both words here.
    if (words.empty()) return std::nullopt;
    // The suffix must come off before the family name is sought, or it would be taken as the
    // family name. The size checks also ensure that at least one word remains after the removal.
    const bool trailing_suffix =
        words.size() >= 3 ? is_suffix_word(words.back()) : words.size() == 2 && is_generation_word(words.back());
    if (trailing_suffix) {
      suffix = words.back();
      words.pop_back();
    }
    if (words.size() == 1) {
      name = Name{words[0], std::nullopt, std::nullopt};
    } else {
      // The family name starts at the last word and grows leftwards over particles. "Ludwig van
      // der Berg" moves `start` from 3 to 1, giving the family "van der Berg". Stopping at 1 keeps
      // the first word as a given name even when it is a particle.
      std::size_t start = words.size() - 1;
      while (start > 1 && is_family_particle(words[start - 1])) --start;
      name = person_name(join_name_words(words, start, words.size()), join_name_words(words, 0, start));
    }
  } else {
    // Only the first two pieces are used; further ones are ignored.
    const std::vector<std::string> family = split_name_words(pieces[0]);
    const std::vector<std::string> given = split_name_words(pieces[1]);
    if (family.empty()) return std::nullopt;
    name = person_name(join_name_words(family, 0, family.size()), join_name_words(given, 0, given.size()));
  }
  // Set last, for both readings, because the `Name` values built above carry no suffix.
  name->suffix = std::move(suffix);
  return name;
}

std::optional<std::string> given_initials(const Name& name) {
  if (!name.given) return std::nullopt;
  std::string out;
  for (std::string_view word : base::split_white_space(*name.given)) {
    const std::string initials = word_initials(word);
    if (!initials.empty()) out += (out.empty() ? "" : " ") + initials;
  }
  // Given names without a single letter count as absent, so the callers write the family name
  // alone, with no stray comma or blank.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string name_initials_first(const Name& name) {
  const auto initials = given_initials(name);
  return initials ? *initials + " " + name.family : name.family;
}

// The suffix follows a comma even without initials: family "Brink" with suffix "Jr." gives "Brink,
// Jr.".
std::string name_family_initials(const Name& name) {
  const auto initials = given_initials(name);
  std::string out = initials ? name.family + ", " + *initials : name.family;
  if (name.suffix) out += ", " + *name.suffix;
  return out;
}

std::string name_given_first(const Name& name, bool comma_before_suffix) {
  const std::string_view given = name.given ? base::trim(*name.given) : std::string_view();
  std::string out = given.empty() ? name.family : std::string(given) + " " + name.family;
  if (name.suffix) out += (comma_before_suffix ? ", " : " ") + *name.suffix;
  return out;
}

std::string name_family_first(const Name& name) {
  const std::string_view given = name.given ? base::trim(*name.given) : std::string_view();
  std::string out = given.empty() ? name.family : name.family + ", " + std::string(given);
  if (name.suffix) out += ", " + *name.suffix;
  return out;
}

std::string join_name_list(const std::vector<std::string>& names, std::string_view conjunction) {
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  const std::string and_text = std::string(conjunction) + " ";
  if (names.size() == 2) return names[0] + " " + and_text + names[1];
  std::string out;
  // Each name but the last gets a comma, which also puts one before the conjunction: three names
  // with "&" give "A, B, & C".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
  return out + and_text + names.back();
}

bool suffix_needs_comma(std::string_view suffix) {
  // Needed because `all_of` is true for an empty range, which would make an empty suffix count as
  // a numeral.
  if (suffix.empty()) return true;
  // Tests only the characters, not whether they form a valid numeral; "Jr." fails at its first
  // letter and so takes the comma.
  return !std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return c == 'I' || c == 'V' || c == 'X' || c == 'i' || c == 'v' || c == 'x';
  });
}

}  // namespace corvanel::tools::citation
