/*
 * Checks that a display title is made from the last path part of an id by dropping the prefix,
 * turning each hyphen into a space and capitalising words, so "a--b" keeps two spaces and an empty
 * id gives an empty title.
 */
#include "tools/openstax/book_title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanel::tools::openstax {
namespace {

TEST(BookTitleFromId, LastPathPartWithoutPrefixWordsCapitalised) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"osbooks-college-algebra", "College Algebra"},
      {"osbooks-physics-bundle/college-physics", "College Physics"},
      {"osbooks-biology-2e", "Biology 2e"},
      {"osbooks-a--b", "A  B"},
      {"osbooks-", ""},
      {"my-notes", "My Notes"},
      {"a/b/osbooks-x", "X"},
      {"osbooks-ßtraße-élan", "SStraße Élan"},  // the full upper-case mapping of the first character
      {"osbooks-", ""},
      {"", ""},
  };
  for (const auto& [id, title] : cases) {
    EXPECT_EQ(book_title_from_id(id), title) << id;
  }
}

}  // namespace
}  // namespace corvanel::tools::openstax
