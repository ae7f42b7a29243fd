#include "notebook/text_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvanel::notebook {
namespace {

TEST(NameSortKey, KeepsOnlyLettersNumbersAndSpaceLowerCased) {
  struct Case {
    std::string input, key;
  };
  const std::vector<Case> cases = {
      {"“The Title”", "the title"},
      {"*The Title*", "the title"},
      {"the title", "the title"},
      {"\"Smith, J.\" (2020). [Online]", "smith j 2020 online"},
      {"ΣΟΦΟΣ", "σοφος"},  // full mapping: the final capital sigma becomes the final sigma
      {"İstanbul", "i̇stanbul"},
      {"Café\u00A0Noir\u3000Ⅻ½", "café\u00A0noir\u3000ⅻ½"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(name_sort_key(c.input), c.key) << c.input;
}

TEST(NameSortsBefore, OrdersByKeyBytesAndKeepsEqualKeysInPlace) {
  std::vector<std::string> names = {
      "Zeta", "“Alpha”", "Élan", "*alpha*", "alpha", "beta gamma", "beta", "Apple",
  };
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return name_sorts_before(a, b); });
  // The three spellings of "alpha" keep their input order; É sorts after every plain letter;
  // the one-word prefix comes first.
  const std::vector<std::string> expected = {
      "“Alpha”", "*alpha*", "alpha", "Apple", "beta", "beta gamma", "Zeta", "Élan",
  };
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(name_sorts_before("alpha", "ALPHA"));
  EXPECT_FALSE(name_sorts_before("ALPHA", "alpha"));
}

}  // namespace
}  // namespace corvanel::notebook
