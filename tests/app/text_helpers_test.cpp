#include "app/text_helpers.h"
#include "notebook/text_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvanel::app {
namespace {

TEST(NewestFirst, RowsWithoutATextKeyComeLastAndTiesKeepOrder) {
  std::vector<Json> rows = {
      {{"id", "a"}, {"updatedAt", "2025-01-01T00:00:00.000Z"}},
      {{"id", "b"}},
      {{"id", "c"}, {"updatedAt", "2025-03-01T00:00:00.000Z"}},
      {{"id", "d"}, {"updatedAt", 20250401}},
      {{"id", "e"}, {"updatedAt", "2025-01-01T00:00:00.000Z"}},
      Json("not an object"),
  };
  std::stable_sort(rows.begin(), rows.end(), newest_updated_first);
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r.is_object() ? r["id"].get<std::string>() : "-");
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "e", "b", "d", "-"}));

  const Json older = {{"startedAt", "2025-01-01"}};
  const Json newer = {{"startedAt", "2025-02-01"}};
  EXPECT_TRUE(newest_started_first(newer, older));
  EXPECT_FALSE(newest_started_first(older, newer));
  EXPECT_FALSE(newest_started_first(older, older));
}

TEST(DecodeUtf16, Table) {
  struct Case {
    std::string bytes;
    bool big_endian;
    std::string text;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"\xFF\xFE\x41\x00\x42"s, false, "A"},                 // odd last byte dropped
      {"\xFE\xFF\xD8\x00"s, true, "\uFFFD"},                 // lone high surrogate
      {"\xFF\xFE\x00\xDC\x41\x00"s, false, "\uFFFDA"},       // lone low surrogate
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, true, "😀"},             // surrogate pair
      {"\xFF\xFE\xFF\xFE\xE9\x00"s, false, "\uFEFFé"},       // a second BOM stays in the text
      {"\xFE\xFF"s, true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf16_text(c.bytes, c.big_endian), c.text);
}

TEST(DownloadNameCharacters, OneAsciiCharacterPerInputCharacter) {
  struct Case {
    std::string input, slug, header;
  };
  const std::vector<Case> cases = {
      {"Ab\xC3\xA9 -9", "Ab---9", "Ab_ -9"},  // é is one character: one "-" or "_"
      {"say \"hi\"\\\tend", "say--hi---end", "say _hi___end"},
      {"\xE6\x97\xA5\xF0\x9F\x98\x80~", "---", "__~"},
      {"bad\xFF", "bad-", "bad_"},  // an ill-formed byte is one replacement character
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string slug = "x";
    notebook::slugify_ascii(c.input, slug);
    EXPECT_EQ(slug, "x" + c.slug) << c.input;
    std::string header;
    sanitize_header_filename(c.input, header);
    EXPECT_EQ(header, c.header) << c.input;
  }
}

}  // namespace
}  // namespace corvanel::app
