/*
 * Checks how author texts become a Name and how a Name is printed again. Parsing removes titles
 * and degrees, splits off a suffix and divides the rest into family and given names; the printing
 * helpers then build the forms the citation styles put together. A missing part is nullopt, not an
 * empty string, and the tests keep the two apart because a printed form must not contain a stray
 * comma or space.
 */
#include "tools/citation/names.h"

#include <gtest/gtest.h>

namespace corvanel::tools::citation {
namespace {

// Given name and suffix are optional so that a row can demand their absence, which an empty string
// would not express.
struct ParseCase {
  const char* text;
  const char* family;
  std::optional<std::string> given;
  std::optional<std::string> suffix;
};

TEST(PersonNames, ParsesAuthorTexts) {
  // Without a comma the last word is the family name, and small-letter particles before it join
  // it: "van der Molen". A capital Van does not, and stays with the given name. A leading particle
  // with nothing in front of it becomes the given name, as in "de Wit". With a comma the part
  // before it is the family name as written, so "Brink Jr., Tomas" keeps "Brink Jr." whole.
  const ParseCase cases[] = {
      {"Tomas Brink", "Brink", "Tomas", std::nullopt},
      {"Brink, Tomas", "Brink", "Tomas", std::nullopt},
      {"  Lena \t Q.   Wit\t", "Wit", "Lena Q.", std::nullopt},
      {"Pieter van der Molen", "van der Molen", "Pieter", std::nullopt},
      {"Pieter Van der Molen", "der Molen", "Pieter Van", std::nullopt},
      {"de Wit", "Wit", "de", std::nullopt},
      {"Dr. Lena Wit PhD", "Wit", "Lena", std::nullopt},
      {"Wit, Dr. Lena", "Wit", "Lena", std::nullopt},
      {"Tomas Lee Brink Jr.", "Brink", "Tomas Lee", "Jr."},
      {"Jan Oost III", "Oost", "Jan", "III"},
      {"Brink, Tomas, Jr.", "Brink", "Tomas", "Jr."},
      {"Brink, Tomas, PhD", "Brink", "Tomas", std::nullopt},
      {"Brink Jr., Tomas", "Brink Jr.", "Tomas", std::nullopt},
      {"Aristo", "Aristo", std::nullopt, std::nullopt},
      {"Brink,", "Brink", std::nullopt, std::nullopt},
      // Junior and senior after a single name are suffixes, not the family name.
      {"Brink Jr.", "Brink", std::nullopt, "Jr."},
      {"Brink sr", "Brink", std::nullopt, "sr"},
      // A Roman numeral after a single name may be the family name itself.
      {"Naosuke Ii", "Ii", "Naosuke", std::nullopt},
      {"Naosuke II", "II", "Naosuke", std::nullopt},
      // The degree MA is dropped only in capitals: Ma is a family name.
      {"Jack Ma", "Ma", "Jack", std::nullopt},
      {"Ma, Jack", "Ma", "Jack", std::nullopt},
      {"jack ma", "ma", "jack", std::nullopt},
      {"Lena Wit MA", "Wit", "Lena", std::nullopt},
      {"Wit, Lena, MA", "Wit", "Lena", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    // The ASSERT on the next line has to come before the fields are read, since an empty optional
    // has none.
    const auto name = parse_person_names(c.text);
    ASSERT_TRUE(name.has_value()) << c.text;
    EXPECT_EQ(name->family, c.family) << c.text;
    EXPECT_EQ(name->given, c.given) << c.text;
    EXPECT_EQ(name->suffix, c.suffix) << c.text;
  }
  // Texts made up of spaces, commas, titles, suffixes or degrees leave no family name, and the
  // result is nullopt, not a Name with empty parts.
  for (const char* nothing : {"", " \t ", " , ,", "Dr.", "Jr.", "PhD, MA"}) {
    EXPECT_EQ(parse_person_names(nothing), std::nullopt) << nothing;
  }
}

// The family name comes first in the arguments. A blank given name becomes nullopt, but an empty
// family name is kept as it is, where parse_person_names would return nothing.
TEST(PersonNames, PersonNameTrims) {
  EXPECT_EQ(person_name(" Oost ", " Jan "), (Name{"Oost", "Jan", std::nullopt}));
  EXPECT_EQ(person_name("Harbor Office", "  "), (Name{"Harbor Office", std::nullopt, std::nullopt}));
  EXPECT_EQ(person_name("", "Jan"), (Name{"", "Jan", std::nullopt}));
}

// A hyphen survives between initials (A.-M.), a small letter is raised (m to M), and É is taken as
// one letter although it fills two bytes in UTF-8. A given name without any letter, such as
// "1984", has no initials.
TEST(PersonNames, GivenInitials) {
  const struct {
    const char* given;
    std::optional<std::string> initials;
  } cases[] = {
      {"Tomas Lee", "T. L."}, {"T. L.", "T. L."},   {"T.L", "T. L."},
      {"T.L.", "T. L."},  // the closing full stop does not hide the second initial
      {"Anne-Marie", "A.-M."}, {"\u00E9mile", "\u00C9."}, {"1984", std::nullopt}, {"  ", std::nullopt},
      {"Jean-Pierre Karl", "J.-P. K."}, {"\u00E9.m.", "\u00C9. M."},
  };
  for (const auto& c : cases) EXPECT_EQ(given_initials(Name{"X", c.given, std::nullopt}), c.initials) << c.given;
  EXPECT_EQ(given_initials(Name{"X", std::nullopt, std::nullopt}), std::nullopt);
}

TEST(PersonNames, FourFormsAndSuffixes) {
  const Name junior{"Oost", "Jan", "Jr."};
  // The forms with the family name first keep the suffix; the one with initials first drops it.
  // For the given-first form the caller decides on the comma, since the styles disagree: MLA
  // prints "Jan Oost, Jr.", Chicago "Wei-Ming Li Jr.".
  EXPECT_EQ(name_family_initials(junior), "Oost, J., Jr.");
  EXPECT_EQ(name_initials_first(junior), "J. Oost");
  EXPECT_EQ(name_family_first(junior), "Oost, Jan, Jr.");
  EXPECT_EQ(name_given_first(junior, suffix_needs_comma("Jr.")), "Jan Oost, Jr.");
  EXPECT_EQ(name_given_first(Name{"Oost", " Jan ", "III"}, suffix_needs_comma("III")), "Jan Oost III");
  // Without a given name each form falls back to the family name, with no comma or space left over
  // from the missing part.
  const Name organisation{"Harbor Office", std::nullopt, "Ltd"};
  EXPECT_EQ(name_initials_first(organisation), "Harbor Office");
  EXPECT_EQ(name_family_initials(organisation), "Harbor Office, Ltd");
  EXPECT_EQ(name_given_first(organisation, false), "Harbor Office Ltd");
  EXPECT_EQ(name_family_first(Name{"Harbor Office", "  ", std::nullopt}), "Harbor Office");
  // Roman numerals are the suffixes that go without a comma, in small letters too (xiv). An empty
  // suffix is not a numeral and so answers true.
  EXPECT_TRUE(suffix_needs_comma(""));
  EXPECT_TRUE(suffix_needs_comma("Jr."));
  EXPECT_FALSE(suffix_needs_comma("xiv"));
}

// The comma before the last name appears from three names on. Two names get none, so a pair such
// as "Brink, T., & Oost, J." in an APA reference needs more than this join.
TEST(PersonNames, JoinNameList) {
  EXPECT_EQ(join_name_list({"A", "B", "C"}, "&"), "A, B, & C");
  EXPECT_EQ(join_name_list({"A", "B"}, "and"), "A and B");
  EXPECT_EQ(join_name_list({"A"}, "and"), "A");
  EXPECT_EQ(join_name_list({}, "and"), "");
}

// The words keep their order, and degrees with inner full stops are recognised. "Ma" stays beside
// the dropped "MA" because the case of that word decides.
TEST(PersonNames, SplitNameWordsDropsDegrees) {
  EXPECT_EQ(split_name_words(" Dr.  Lena\tWit Ph.D. M.D. "), (std::vector<std::string>{"Lena", "Wit"}));
  EXPECT_EQ(split_name_words("Jack Ma MA"), (std::vector<std::string>{"Jack", "Ma"}));
}

}  // namespace
}  // namespace corvanel::tools::citation
