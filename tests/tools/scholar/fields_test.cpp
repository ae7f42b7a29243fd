/*
 * Checks the small readers that turn one JSON value into an optional text, count, year or flag,
 * giving nothing when the type does not fit. Most tests wrap a raw JSON value into a one-member
 * object with field and read the member back through value. The node is looked up in the parsed
 * document, and the document keeps views into its text, so both must stay alive while a value is
 * read.
 */
#include "tools/scholar/fields.h"

#include <gtest/gtest.h>

#include <deque>

namespace corvanel::tools::scholar {
namespace {

// The field `v` of a one-member object.
struct OneField {
  base::JsonDocument document;
  std::optional<base::JsonNode> value() const { return json_member(document.root(), "v"); }
};

// Takes raw JSON, so a string value has to bring its own quotes. The result owns the document, and
// as a temporary it lasts until the end of the expression that reads it.
OneField field(std::string_view json_value) {
  // A deque leaves existing elements in place on push_back. A vector would move its strings when
  // it grows, and the views into short ones would dangle.
  static std::deque<std::string> texts;  // the documents keep views into their text; never moved
  texts.push_back("{\"v\": " + std::string(json_value) + "}");
  auto document = parse_answer_json(texts.back());
  EXPECT_TRUE(document.has_value()) << json_value;
  return {std::move(*document)};
}

TEST(AnswerJson, UnparseableNamesTheReason) {
  auto document = parse_answer_json("{nope");
  ASSERT_FALSE(document.has_value());
  EXPECT_TRUE(document.error().starts_with("unparseable response: ")) << document.error();
  // The prefix alone is not enough: some parser detail must follow it.
  EXPECT_GT(document.error().size(), std::string_view("unparseable response: ").size());
}

TEST(FieldRules, TextFields) {
  EXPECT_EQ(text_field(field("\"  word  \"").value()), "word");
  EXPECT_EQ(text_field(field("\" \\n\\t \"").value()), std::nullopt);
  // Trimming covers Unicode white space too: a no-break space in front and an ideographic space
  // behind.
  EXPECT_EQ(text_field(field("\"\\u00a0x\\u3000\"").value()), "x");
  EXPECT_EQ(text_field(field("12").value()), std::nullopt);
  EXPECT_EQ(text_field(field("null").value()), std::nullopt);
  EXPECT_EQ(text_field(std::nullopt), std::nullopt);
}

TEST(FieldRules, CountsYearsFlags) {
  EXPECT_EQ(count_field(field("12").value()), 12u);
  // 2^64 - 1, the largest unsigned 64-bit value, must survive without passing through a double.
  EXPECT_EQ(count_field(field("18446744073709551615").value()), 18446744073709551615u);
  // "12.0" and "1e3" are whole numbers by value but are not written as integers, so they are
  // refused like strings and negatives.
  for (std::string_view bad : {"12.0", "\"12\"", "-1", "true", "null", "1e3"}) {
    EXPECT_EQ(count_field(field(bad).value()), std::nullopt) << bad;
  }
  EXPECT_EQ(year_field(field("-50").value()), -50);
  EXPECT_EQ(year_field(field("1999").value()), 1999);
  // 9223372036854775808 is 2^63, one more than a signed 64-bit year can hold: it gives nothing
  // instead of wrapping.
  for (std::string_view bad : {"1999.0", "\"1999\"", "false", "null", "9223372036854775808"}) {
    EXPECT_EQ(year_field(field(bad).value()), std::nullopt) << bad;
  }
  EXPECT_EQ(flag_field(field("true").value()), true);
  EXPECT_EQ(flag_field(field("false").value()), false);
  EXPECT_EQ(flag_field(field("1").value()), std::nullopt);
}

TEST(FieldRules, FirstNonemptyString) {
  // Null and blank entries are passed over, and the winner is trimmed. A bare string outside a
  // list is not accepted.
  EXPECT_EQ(first_nonempty_string(field(R"([null, "  ", "  Title  "])").value()), "Title");
  EXPECT_EQ(first_nonempty_string(field("[]").value()), std::nullopt);
  EXPECT_EQ(first_nonempty_string(field("\"Title\"").value()), std::nullopt);
}

TEST(FieldRules, PathsStopAtNonObjects) {
  auto doc = parse_answer_json(R"({"a": {"b": {"c": "x"}}, "n": null, "s": "str"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(text_field(json_path(doc->root(), {"a", "b", "c"})), "x");
  // A missing key, a null or a string in the middle of a path ends the walk with no value, not
  // with an error.
  EXPECT_FALSE(json_path(doc->root(), {"a", "x", "c"}).has_value());
  EXPECT_FALSE(json_path(doc->root(), {"n", "c"}).has_value());
  EXPECT_FALSE(json_path(doc->root(), {"s", "c"}).has_value());
}

}  // namespace
}  // namespace corvanel::tools::scholar
