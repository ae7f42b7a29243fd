#include "base/json_read.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

namespace corvanel::base {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, KeepsDocumentOrderAndNumberKinds) {
  auto value = parse_json(R"( {"b":1,"a":-2,"c":2.5,"d":1.0,"e":18446744073709551615,"f":[null,true,"x"]} )");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(encode_json_compact(*value), R"({"b":1,"a":-2,"c":2.5,"d":1.0,"e":18446744073709551615,"f":[null,true,"x"]})");
  EXPECT_TRUE((*value)["b"].is_number_unsigned());
  EXPECT_TRUE((*value)["a"].is_number_integer() && !(*value)["a"].is_number_unsigned());
  EXPECT_TRUE((*value)["d"].is_number_float());
  EXPECT_TRUE((*value)["e"].is_number_unsigned());
}

TEST(ParseJson, UnescapesTexts) {
  auto value = parse_json(R"(["\u00e9\ud83d\ude00\n\/", "\u0000"])");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[0], "é😀\n/");
  EXPECT_EQ((*value)[1].get<std::string>(), std::string(1, '\0'));
}

TEST(ParseJson, IntegersWiderThan64BitsReadAsFloats) {
  auto value = parse_json(R"({"big":123456789012345678901234,"neg":-9223372036854775809,"ok":7})");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_TRUE((*value)["big"].is_number_float());
  EXPECT_DOUBLE_EQ((*value)["big"].get<double>(), 1.2345678901234568e23);
  EXPECT_TRUE((*value)["neg"].is_number_float());
  EXPECT_EQ((*value)["ok"], 7);
}

TEST(ParseJson, RefusesWhatIsNotJsonWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1, column 1"},
      {"  \n ", "unexpected end of input at line 2, column 2"},
      {"{", "unexpected end of input at line 1, column 2"},
      {"{\"a\":1,\n \"b\" 2}", "expected ':' at line 2, column 6"},
      {"[1 2]", "expected ',' or ']' at line 1, column 4"},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1, column 8"},
      {"[1,]", "expected a value at line 1, column 4"},
      {"{,}", "expected a string key at line 1, column 2"},
      {"{\"a\":1,}", "expected a string key at line 1, column 8"},
      {"{} x", "trailing characters at line 1, column 4"},
      {"nul", "invalid literal at line 1, column 1"},
      {"[01]", "invalid number at line 1, column 2"},
      {"[1.]", "invalid number at line 1, column 2"},
      {"-", "invalid number at line 1, column 1"},
      {"[1e400]", "number out of range at line 1, column 2"},
      {"\"abc", "unterminated string at line 1, column 5"},
      {"[\"a\\x\"]", "invalid escape at line 1, column 4"},
      {"\"\\ud800\"", "lone surrogate in \\u escape at line 1, column 2"},
      {"\"\\u12\"", "invalid \\u escape at line 1, column 4"},
      {std::string("[\"a\x01\"]"), "control character in string at line 1, column 4"},
      {"[\"a\xff\"]", "invalid UTF-8 at line 1, column 4"},
      {"'a'", "expected a value at line 1, column 1"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message, c.message) << c.text;
  }
}

TEST(ParseJson, RefusesDuplicateKeysAnywhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate key "a" at $ (line 1, column 1))"},
      {"{\"list\":[{},\n {\"x\":1,\"y\":2,\"x\":3}]}", R"(duplicate key "x" at $.list[1] (line 2, column 2))"},
      // Escapes are compared after unescaping.
      {R"({"k":{"a":1,"\u0061":2}})", R"(duplicate key "a" at $.k (line 1, column 6))"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message, c.message);
  }
  // Large objects take another path through the check.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_TRUE(parse_json(big + "\"last\":0}"));
  auto dup = parse_json(big + "\"k7\":0}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, R"(duplicate key "k7" at $ (line 1, column 1))");
}

// Keys and values alternate through nested containers: a value that equals a key, or the same
// key in sibling objects, is no duplicate; a key repeated after a nested value is one.
TEST(ParseJson, TellsKeysFromValuesThroughNesting) {
  for (const char* sound : {R"({"x":"a","a":1})", R"({"a":{"a":1},"b":{"a":2}})", R"([{"a":1},{"a":1}])",
                            R"({"a":[{"b":1},"b",{"b":[]}],"b":{"c":{"b":2}},"c":-1.5e3})"}) {
    EXPECT_TRUE(parse_json(sound)) << sound;
  }
  auto repeated = parse_json(R"({"a":{"b":1},"c":[1,{"d":2},"a"],"a":3})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, R"(duplicate key "a" at $ (line 1, column 1))");
  std::string objects;
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse_json(objects + "0" + std::string(kJsonMaxDepth, '}')));
  EXPECT_FALSE(parse_json(objects + "{}" + std::string(kJsonMaxDepth, '}')));
}

// A text the document keeps reads as the same text seen from outside, whether its buffer has
// room for the reader's padding (parsed where it lies) or not (copied).
TEST(JsonDocument, AKeptTextReadsAsTheSameTextSeenFromOutside) {
  for (const char* text : {R"({"a":[1,-2,3.5,"x"],"b":null})", "[1, 2", R"({"k":1,"k":2})",
                           "[123456789012345678901234567890]", "  \"t\"  x", ""}) {
    const auto outside = JsonDocument::parse(text);
    for (const bool roomy : {true, false}) {
      std::string kept;
      if (roomy) kept.reserve(std::string_view(text).size() + kJsonReadPadding);
      kept.assign(text);
      const auto owned = JsonDocument::parse_owned(std::move(kept));
      ASSERT_EQ(owned.has_value(), outside.has_value()) << text;
      if (outside) {
        EXPECT_EQ(owned->root().to_json(), outside->root().to_json()) << text;
      } else {
        EXPECT_EQ(owned.error().message, outside.error().message) << text;
        EXPECT_EQ(owned.error().line, outside.error().line) << text;
      }
    }
  }
}

TEST(ParseJson, NestingLimit) {
  EXPECT_TRUE(parse_json(nested(kJsonMaxDepth)));
  auto deep = parse_json(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels at line 1, column 129");
  // A deep document is refused without recursing through it.
  EXPECT_FALSE(parse_json(nested(100000)));
}

TEST(ParseJson, ErrorPositionsCountLinesAndBytes) {
  auto value = parse_json("{\n  \"a\": [1,\n    2,,\n  ]\n}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().line, 3u);
  EXPECT_EQ(value.error().column, 7u);
}

TEST(JsonDocument, NodesTellKindsApart) {
  auto document = JsonDocument::parse(R"([null,true,5,-5,5.0,"s",[],{}])");
  ASSERT_TRUE(document);
  std::vector<JsonNode::Kind> kinds;
  for (JsonNode node : document->root().elements()) kinds.push_back(node.kind());
  using K = JsonNode::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::null, K::boolean, K::unsigned_integer, K::signed_integer, K::floating, K::string,
                                   K::array, K::object}));
}

TEST(JsonPathText, QuotesKeysThatAreNotPlainWords) {
  EXPECT_EQ(json_path_text({}), "$");
  EXPECT_EQ(json_path_text({std::string("messages"), std::size_t{2}, std::string("a b"), std::string("9x")}),
            R"($.messages[2]["a b"]["9x"])");
}

}  // namespace
}  // namespace corvanel::base
