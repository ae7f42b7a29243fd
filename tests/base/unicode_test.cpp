/*
 * Runs the UTF-8 text helpers over tables of literal inputs and compares the results with literal
 * expectations, so each row is a small specification. The tests share no state and can run in any
 * order. Malformed bytes turn up in several tables because the helpers treat them differently:
 * case mapping and repair turn them into U+FFFD, while trimming and truncation hand back the
 * original bytes. Length is another thread through the rows, since limits and counts are in
 * characters and not in bytes.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::base {
namespace {

// A mapping can change the byte length, so a result cannot be written over its input: İ goes from
// two bytes to three, and the ﬁ ligature from three to two. Literals are split, as in "\x9F" "e",
// because a hex escape takes every hex digit that follows it, and \x9Fe would be one escape that
// is too large for a char.
TEST(Unicode, CaseMappingIsTheFullDefaultMapping) {
  struct Case {
    std::string_view text, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                 // İ lower-cases to i + combining dot
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},   // ß upper-cases to SS
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                 // the ﬁ ligature
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",  // ΟΔΟΣ -> οδος, final sigma
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},  // ΣΑ -> σα, not final
      {"I", "i", "I"},                                         // no Turkish dotless i
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // Été
  };
  for (const auto& c : cases) {
    // Both directions start from the same source text and are not a round trip: "straße" gives
    // STRASSE, whose lower case would be "strasse".
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
  // Ill-formed input is repaired, then mapped.
  EXPECT_EQ(to_lower("A\xFF\xC3\x89"), "a\xEF\xBF\xBD\xC3\xA9");
}

// The three properties are independent and not a partition. U+2164 is alphabetic and numeric at
// once, while the underscore and the hyphen are none of the three, so one answer cannot be derived
// from the others.
TEST(Unicode, CharacterProperties) {
  struct Case {
    char32_t c;
    bool white, alpha, numeric;
  } cases[] = {
      {U' ', true, false, false},      {U'\t', true, false, false},     {U'\n', true, false, false},
      {U'\r', true, false, false},     {0x0B, true, false, false},      {0x85, true, false, false},
      {0xA0, true, false, false},      {0x1680, true, false, false},    {0x2000, true, false, false},
      {0x200A, true, false, false},    {0x2028, true, false, false},    {0x2029, true, false, false},
      {0x202F, true, false, false},    {0x205F, true, false, false},    {0x3000, true, false, false},
      {0x200B, false, false, false},   // zero-width space is not White_Space
      {0xFEFF, false, false, false},
      {U'a', false, true, false},      {U'Z', false, true, false},      {0x00E9, false, true, false},
      {0x4E2D, false, true, false},    // 中
      {0x0345, false, true, false},    // combining ypogegrammeni: Alphabetic but not a letter
      {U'7', false, false, true},      {0x0663, false, false, true},    // Arabic-Indic three
      {0x2164, false, true, true},     // Roman numeral five (Nl, Alphabetic)
      {0x00BD, false, false, true},    // ½ (No)
      {U'_', false, false, false},     {U'-', false, false, false},
  };
  for (const auto& c : cases) {
    // The cast is needed because a char32_t cannot be streamed to a narrow stream in C++20; in hex
    // the message shows the code point as the table writes it.
    EXPECT_EQ(is_white_space(c.c), c.white) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
  }
}

// The number of replacements follows how far a sequence was still possible. E2 82 is a proper
// beginning of a three-byte character, so the two bytes become one U+FFFD. In ED A0 80 the second
// byte already rules the sequence out, so the three bytes are replaced one by one and the count is
// 3.
TEST(Unicode, ValidationAndRepair) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view repaired;
    std::size_t scalars;
  } cases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", 1},                         // 😀
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b", 3},
      {"\xE2\x82", false, "\xEF\xBF\xBD", 1},                                    // cut short: one U+FFFD
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                       // overlong NUL
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},       // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // PrintToString quotes and escapes the text, so a failing row with malformed bytes can still
    // be told from the others.
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    EXPECT_EQ(repair_utf8(c.text), c.repaired) << ::testing::PrintToString(c.text);
    EXPECT_EQ(count_scalars(c.text), c.scalars) << ::testing::PrintToString(c.text);
    // Decoding gives one element per scalar, replacements included, so its size has to agree with
    // count_scalars for malformed rows too.
    EXPECT_EQ(decode_utf8(c.text).size(), c.scalars);
  }
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xFF"), (std::u32string{U'a', 0xE9, 0xFFFD}));
}

TEST(Unicode, AppendUtf8) {
  // The string is kept across the loop, which shows that each call appends. The first four values
  // take one, two, three and four bytes; the last two, a surrogate and a value above U+10FFFF, are
  // no scalar values and add the three bytes of U+FFFD each, 16 bytes in total.
  std::string out;
  for (char32_t c : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The limit counts characters: "ééé" cut to 2 keeps four bytes, and "a😀b" cut to 2 keeps five. A
// limit at or beyond the length leaves the text whole.
TEST(Unicode, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 2, "he"},
      {"hello", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
      {"\xE2\x82" "x", 1, "\xE2\x82"},  // an ill-formed run counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_scalars(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(Unicode, TrimAndSplitUseWhiteSpace) {
  const std::string_view text = "\xE3\x80\x80 \t a\xC2\xA0" "b\n c\xE2\x80\xA8";  // U+3000 ... U+00A0 ... U+2028
  EXPECT_EQ(trim(text), "a\xC2\xA0" "b\n c");
  EXPECT_EQ(trim_start(text), "a\xC2\xA0" "b\n c\xE2\x80\xA8");
  EXPECT_EQ(trim_end(text), "\xE3\x80\x80 \t a\xC2\xA0" "b\n c");
  EXPECT_EQ(split_white_space(text), (std::vector<std::string_view>{"a", "b", "c"}));

  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \xC2\xA0 "), "");
  // Text of white space alone gives an empty list and not a list with one empty piece.
  EXPECT_TRUE(split_white_space(" \n ").empty());
  EXPECT_EQ(trim("\xE2\x80\x8B" "x\xE2\x80\x8B"), "\xE2\x80\x8B" "x\xE2\x80\x8B");  // zero-width space stays
  EXPECT_EQ(trim_end("x\xFF"), "x\xFF");
  EXPECT_EQ(split_white_space("one"), (std::vector<std::string_view>{"one"}));

  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\n"), 0u);
  EXPECT_EQ(count_words("  two\xE2\x80\x83words  x"), 3u);  // an em space separates
  EXPECT_EQ(count_words("a-b,c"), 1u);
  // The predicate sees decoded characters, which is why the three-byte U+2026 below can be matched
  // as one value. The trim stops at the first character the predicate refuses: here the space ends
  // it, and the # at the far end stays.
  EXPECT_EQ(trim_start_if("##- x#", [](char32_t c) { return c == U'#' || c == U'-'; }), " x#");
  EXPECT_EQ(trim_end_if("x\xE2\x80\xA6!", [](char32_t c) { return c == U'!' || c == U'\u2026'; }), "x");
}

TEST(Unicode, ByteOrderAndFoldedOrder) {
  std::vector<std::string> ids = {"b", "a_1", "A", "\xC3\xA9", "Z", "a"};
  // By bytes, upper case sorts before lower case (Z is 0x5A, a is 0x61) and non-ASCII text comes
  // after ASCII.
  std::sort(ids.begin(), ids.end(), [](const auto& x, const auto& y) { return compare_bytes(x, y) < 0; });
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "Z", "a", "a_1", "b", "\xC3\xA9"}));

  std::vector<std::string> names = {"b.txt", "B.md", "a", "\xC3\x89t\xC3\xA9", "Apple", "ab"};
  // Names that differ only in case compare equal here, so it takes a stable sort to keep such
  // names in their input order.
  std::stable_sort(names.begin(), names.end(), [](const auto& x, const auto& y) { return compare_folded(x, y) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "Apple", "B.md", "b.txt", "\xC3\x89t\xC3\xA9"}));

  EXPECT_EQ(compare_folded("ABC", "abc"), std::strong_ordering::equal);
  EXPECT_EQ(compare_bytes("ABC", "abc"), std::strong_ordering::less);
  EXPECT_EQ(compare_bytes("ab", "abc"), std::strong_ordering::less);          // a prefix first
  EXPECT_EQ(compare_bytes("\xFF", "a"), std::strong_ordering::greater);       // bytes are unsigned
  // Lower-casing leaves ß as it is, so the fifth character decides: s (0x73) against the byte
  // 0xC3.
  EXPECT_EQ(compare_folded("STRASSE", "stra\xC3\x9F" "e"), std::strong_ordering::less);  // lower-case, not case fold
}

// Long ASCII runs are passed over in words: a fault just after, inside or at the end of one
// is still found.
TEST(Unicode, ValidUtf8AroundAsciiRuns) {
  const std::string run(16, 'a');
  // The runs cut to 5, 7 and 9 bytes put the next non-ASCII byte at an offset that is no multiple
  // of eight. The NUL is built with std::string(1, '\0') because appending a literal "\0" would
  // stop at the NUL and add nothing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {run, true},
      {run + "\xC3\xA9" + run, true},
      {run + "\xFF", false},
      {run.substr(0, 7) + "\xFF" + run, false},
      {run + "\xC3", false},
      {run + "\xC3" + run, false},
      {run.substr(0, 5) + "\xE2\x82\xAC" + run, true},
      {run + "\xED\xA0\x80" + run, false},
      {run.substr(0, 9) + std::string(1, '\0') + "\xF0\x9F\x98\x80", true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

}  // namespace
}  // namespace corvanel::base
