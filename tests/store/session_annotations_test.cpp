#include "store/session/annotations.h"

#include "base/json_read.h"

#include <gtest/gtest.h>

namespace corvanel::store::session {
namespace {

Json annotation_value(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

const char* kAnchorJson = R"({"messageId":" m1 ","quote":"q","prefix":"p","suffix":"s","start":4,"end":5})";

Json annotation_json(std::string fields) { return annotation_value("{" + fields + R"(,"anchor":)" + kAnchorJson + "}"); }

TEST(Annotations, ReadTable) {
  struct Case {
    const char* what;
    Json value;
    std::optional<std::string> written;  // annotation_to_json of what was read; none: dropped
  };
  const std::string anchor_out = R"("anchor":{"messageId":"m1","quote":"q","prefix":"p","suffix":"s","start":4,"end":5})";
  const std::vector<Case> cases = {
      {"a highlight", annotation_json(R"("id":" h1 ","kind":"highlight","color":"confusing","note":"n","label":"l","createdAt":"t")"),
       R"({"id":"h1","kind":"highlight","color":"confusing",)" + anchor_out + R"(,"note":"n","label":"l","createdAt":"t"})"},
      {"a highlight without a colour", annotation_json(R"("id":"h","kind":"highlight")"), std::nullopt},
      {"a colour in capitals", annotation_json(R"("id":"h","kind":"highlight","color":"Key")"), std::nullopt},
      {"a bookmark's colour is ignored", annotation_json(R"("id":"b","kind":"bookmark","color":"exam","note":7)"),
       R"({"id":"b","kind":"bookmark","color":null,)" + anchor_out + R"(,"note":null,"label":null,"createdAt":""})"},
      {"another kind", annotation_json(R"("id":"b","kind":"Bookmark")"), std::nullopt},
      {"a blank id", annotation_json(R"("id":"  ","kind":"bookmark")"), std::nullopt},
      {"no anchor", annotation_value(R"({"id":"b","kind":"bookmark"})"), std::nullopt},
      {"an anchor that is no object", annotation_value(R"({"id":"b","kind":"bookmark","anchor":"m1"})"), std::nullopt},
      {"a blank message id", annotation_value(R"({"id":"b","kind":"bookmark","anchor":{"messageId":" "}})"), std::nullopt},
      {"offsets that are no whole numbers at or above 0 read as 0",
       annotation_value(R"({"id":"b","kind":"bookmark","anchor":{"messageId":"m","start":-3,"end":2.5}})"),
       R"({"id":"b","kind":"bookmark","color":null,"anchor":{"messageId":"m","quote":"","prefix":"","suffix":"",)"
       R"("start":0,"end":0},"note":null,"label":null,"createdAt":""})"},
  };
  for (const Case& c : cases) {
    auto read = read_annotation(c.value);
    EXPECT_EQ(read ? std::optional(annotation_to_json(*read).dump()) : std::nullopt, c.written) << c.what;
  }
}

// An annotation built in memory (a route's own value) holds its offsets as signed numbers.
TEST(Annotations, OffsetsBuiltInMemoryRead) {
  Json value = {{"id", "h"}, {"kind", "highlight"}, {"color", "key"},
                {"anchor", {{"messageId", "m"}, {"quote", "x"}, {"start", 2}, {"end", 3}}}};
  auto read = read_annotation(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->anchor.start, 2u);
  EXPECT_EQ(read->anchor.end, 3u);
}

}  // namespace
}  // namespace corvanel::store::session
