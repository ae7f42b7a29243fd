/*
 * Checks the JSON reader through its two entrances: parse_json, which builds a Json value, and
 * JsonDocument, whose nodes are walked in place. Accepted texts are compared by value or by
 * writing them out again, and refused ones by message, line and column, so the wording of errors
 * is part of what is fixed here. Many cases run through both entrances and must agree. Others vary
 * what should make no difference: where the text lies in memory, how much room follows it, and
 * which document was read before it.
 */
#include "base/json_read.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace corvanel::base {
namespace {

// Gives depth opening brackets and as many closing ones: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, KeepsDocumentOrderAndNumberKinds) {
  auto value = parse_json(R"( {"b":1,"a":-2,"c":2.5,"d":1.0,"e":18446744073709551615,"f":[null,true,"x"]} )");
  ASSERT_TRUE(value) << value.error().message;
  // Writing the value back shows what a lookup by key would not: "b" stays ahead of "a", and 1.0
  // is not shortened to 1. The value of "e" is 2^64 - 1, the largest that still reads as an
  // integer.
  EXPECT_EQ(encode_json_compact(*value), R"({"b":1,"a":-2,"c":2.5,"d":1.0,"e":18446744073709551615,"f":[null,true,"x"]})");
  EXPECT_TRUE((*value)["b"].is_number_unsigned());
  // is_number_integer also holds for unsigned values, so the second half is what proves that -2 is
  // held as signed.
  EXPECT_TRUE((*value)["a"].is_number_integer() && !(*value)["a"].is_number_unsigned());
  EXPECT_TRUE((*value)["d"].is_number_float());
  EXPECT_TRUE((*value)["e"].is_number_unsigned());
}

TEST(ParseJson, UnescapesTexts) {
  // The raw literal hands the escapes to the parser as written; in an ordinary literal the
  // compiler would replace them first.
  auto value = parse_json(R"(["\u00e9\ud83d\ude00\n\/", "\u0000"])");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[0], "é😀\n/");
  // Compared as a std::string of length 1, since a C string would end at the NUL and look empty.
  EXPECT_EQ((*value)[1].get<std::string>(), std::string(1, '\0'));
}

TEST(ParseJson, IntegersWiderThan64BitsReadAsFloats) {
  // "neg" lies one below the smallest signed 64-bit integer, -9223372036854775808, so it is the
  // first negative number to become a float.
  auto value = parse_json(R"({"big":123456789012345678901234,"neg":-9223372036854775809,"ok":7})");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_TRUE((*value)["big"].is_number_float());
  EXPECT_DOUBLE_EQ((*value)["big"].get<double>(), 1.2345678901234568e23);
  EXPECT_TRUE((*value)["neg"].is_number_float());
  EXPECT_EQ((*value)["ok"], 7);
}

// A peer's counts may be numbers that no double holds: read as null where the caller asks, in
// place among wide integers and other numbers; refused otherwise.
TEST(ParseJson, NumbersNoDoubleHoldsReadAsNullWhenAsked) {
  // Only too large a magnitude is unheld: 1e-400 is too small for a double but reads as 0, and
  // "1e400" in quotes is a text that must be left alone.
  const std::string text = R"({"a":1e400,"b":[123456789012345678901234,-1E+999,2.5],"c":1e-400,"d":"1e400","e":7})";
  auto value = parse_json(text, UnheldNumbers::as_null);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_TRUE((*value)["a"].is_null());
  EXPECT_DOUBLE_EQ((*value)["b"][0].get<double>(), 1.2345678901234568e23);
  EXPECT_TRUE((*value)["b"][1].is_null());
  EXPECT_EQ((*value)["b"][2], 2.5);
  EXPECT_EQ((*value)["c"], 0.0);
  EXPECT_EQ((*value)["d"], "1e400");
  EXPECT_EQ((*value)["e"], 7);
  // Without the option the first such number stops the read. It starts at column 6, after the five
  // bytes {"a":.
  EXPECT_EQ(parse_json(text).error().message, "number out of range at line 1, column 6");
  EXPECT_FALSE(parse_json("[1e400,]", UnheldNumbers::as_null)) << "only the number is read leniently";
}

// Half a surrogate pair in a peer's escapes: U+FFFD where the caller asks, the rest of the text
// read as it stands (a complete pair after it included); refused otherwise.
TEST(ParseJson, LoneSurrogateEscapesReadAsReplacementWhenAsked) {
  struct Case {
    std::string text;
    std::string read;
  };
  // U+FFFD as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"(["\ud83d"])", fffd},
      {R"(["a\ud83db"])", "a" + fffd + "b"},
      {R"(["\ude00x"])", fffd + "x"},
      {R"(["\ud83d\u0041"])", fffd + "A"},
      {R"(["\ud83d\ud83d\ude00"])", fffd + "\xF0\x9F\x98\x80"},
      {R"(["\ude00\ud83d"])", fffd + fffd},
      {R"(["\uD83D\n"])", fffd + "\n"},
  };
  for (const Case& c : cases) {
    // Numbers stay strict here, which shows that the two options work independently.
    auto value = parse_json(c.text, UnheldNumbers::refuse, LoneSurrogates::as_replacement);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message;
    EXPECT_EQ((*value)[0].get<std::string>(), c.read) << c.text;
    // The same text under the default options must fail, so each row really does contain a lone
    // surrogate.
    EXPECT_FALSE(parse_json(c.text)) << c.text;
  }
  // Among numbers that the reader also mends, and in keys.
  auto mixed = parse_json(R"({"\udc00k":[1e400,"\ud800",123456789012345678901234,"\ud83d\ude00"]})",
                          UnheldNumbers::as_null, LoneSurrogates::as_replacement);
  ASSERT_TRUE(mixed) << mixed.error().message;
  // Looking up a missing key on this mutable value would add it as null, whose size of 0 then
  // fails the next check. The lookup thus also tests that the escape in the key was replaced.
  const Json& list = (*mixed)[fffd + "k"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].is_null());
  EXPECT_EQ(list[1], fffd);
  EXPECT_DOUBLE_EQ(list[2].get<double>(), 1.2345678901234568e23);
  EXPECT_EQ(list[3], "\xF0\x9F\x98\x80");
  // Only the escape is read leniently: a broken one still fails the text.
  for (const char* broken : {R"(["\ud83d\u12"])", R"(["\ud83d)", R"(["\ud83d",])"}) {
    EXPECT_FALSE(parse_json(broken, UnheldNumbers::as_null, LoneSurrogates::as_replacement)) << broken;
  }
}

TEST(ParseJson, RefusesWhatIsNotJsonWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the offending byte, or one past the end when the text stops
  // early: "abc without its closing quote has four bytes and fails at column 5. Bad literals and
  // numbers are reported at their first byte instead, so [01] gives column 2.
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
  // The message names the path and position of the object that holds the repeated key, not of the
  // key itself. In the third row that object opens after the five bytes {"k":, at column 6.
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
  // Every member ends in a comma, so the text can be completed either by a new key or by a
  // repeated one.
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
  // The second "a" is far along the text, yet the position is that of the outer object's opening
  // brace.
  EXPECT_EQ(repeated.error().message, R"(duplicate key "a" at $ (line 1, column 1))");
  std::string objects;
  // Each piece opens one object, so a 0 inside sits at exactly the permitted depth, while {} in
  // its place opens one level too many.
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse_json(objects + "0" + std::string(kJsonMaxDepth, '}')));
  EXPECT_FALSE(parse_json(objects + "{}" + std::string(kJsonMaxDepth, '}')));
}

// Large objects are checked on a shared scratch list: one nested in another keeps its keys apart
// from those of the object around it, before and after it.
TEST(ParseJson, LargeObjectsNestedInLargeObjectsKeepTheirKeysApart) {
  // Builds an object with the keys k0 to k19, where k5 holds inner_value, then `extra`, then
  // "end": 21 members when extra is empty. An extra member must bring its own trailing comma.
  // Placing the nested object at k5 leaves keys of the outer one on both sides of it.
  auto keys = [](const std::string& inner_value, const std::string& extra) {
    std::string text = "{";
    for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":" + (i == 5 ? inner_value : "0") + ",";
    return text + extra + "\"end\":0}";
  };
  const std::string inner = keys("1", "");
  const std::string inner_repeating = keys("1", "\"k3\":1,");
  struct Case {
    std::string text;
    std::string message;  // empty when sound
  };
  // The columns follow from the lengths: the brace, five members of 7 bytes and "k5": fill 1 + 35
  // + 5 = 41, so the nested object starts at 42. In an array the bracket takes 42, the first inner
  // object's 159 bytes run from 43 to 201, the comma is 202 and the second object starts at 203.
  const Case cases[] = {
      {keys(inner, ""), ""},
      {keys(inner, "\"k19\":1,"), R"(duplicate key "k19" at $ (line 1, column 1))"},
      {keys(inner_repeating, ""), R"(duplicate key "k3" at $.k5 (line 1, column 42))"},
      {keys("[" + inner + "," + inner + "]", ""), ""},
      {keys("[" + inner + "," + inner_repeating + "]", ""), R"(duplicate key "k3" at $.k5[1] (line 1, column 203))"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    // Both entrances must give the same verdict, and the same message when they refuse.
    auto document = JsonDocument::parse(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(value) << value.error().message;
      ASSERT_TRUE(document);
      EXPECT_EQ(document->root().to_json(), *value);
      // Counts the outer object's own members: k0 to k19 and "end". Keys leaking in from the
      // nested object would change it.
      EXPECT_EQ(value->size(), 21u);
      continue;
    }
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message, c.message);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message, c.message);
  }
}

// A text the document keeps reads as the same text seen from outside, whether its buffer has
// room for the reader's padding (parsed where it lies) or not (copied).
TEST(JsonDocument, AKeptTextReadsAsTheSameTextSeenFromOutside) {
  // The texts include an unfinished array, a repeated key, a wide integer, trailing characters and
  // an empty text, so that errors are compared as well as values.
  for (const char* text : {R"({"a":[1,-2,3.5,"x"],"b":null})", "[1, 2", R"({"k":1,"k":2})",
                           "[123456789012345678901234567890]", "  \"t\"  x", ""}) {
    const auto outside = JsonDocument::parse(text);
    for (const bool roomy : {true, false}) {
      std::string kept;
      // The spare room has to be capacity, not size, because the size is what marks the end of the
      // text. It is reserved before the text is assigned, so the text lands in the larger buffer.
      if (roomy) kept.reserve(std::string_view(text).size() + kJsonReadPadding);
      kept.assign(text);
      // The string is moved in, so the document keeps the text itself and `kept` is not used again
      // in this round.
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
  // The limit is 128, and the 129th bracket, at column 129, is the one refused.
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels at line 1, column 129");
  // A deep document is refused without recursing through it.
  EXPECT_FALSE(parse_json(nested(100000)));
}

TEST(ParseJson, ErrorPositionsCountLinesAndBytes) {
  auto value = parse_json("{\n  \"a\": [1,\n    2,,\n  ]\n}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().line, 3u);
  // In the third line the 2 follows four spaces at column 5 and the first comma is at 6; the
  // second comma, where a value should be, is at 7.
  EXPECT_EQ(value.error().column, 7u);
}

TEST(JsonDocument, NodesTellKindsApart) {
  auto document = JsonDocument::parse(R"([null,true,5,-5,5.0,"s",[],{}])");
  ASSERT_TRUE(document);
  std::vector<JsonNode::Kind> kinds;
  for (JsonNode node : document->root().elements()) kinds.push_back(node.kind());
  using K = JsonNode::Kind;
  // Numbers are told apart by spelling: 5 is unsigned, the minus sign makes -5 signed, and 5.0
  // stays floating although its value is whole.
  EXPECT_EQ(kinds, (std::vector<K>{K::null, K::boolean, K::unsigned_integer, K::signed_integer, K::floating, K::string,
                                   K::array, K::object}));
}

// The document's own walk, written back as text: every getter and every step from a value to the
// next, through containers and numbers, read where the parser left them.
std::string walk_text(JsonNode node) {
  switch (node.kind()) {
    case JsonNode::Kind::null: return "null";
    case JsonNode::Kind::boolean: return node.get_bool() ? "true" : "false";
    case JsonNode::Kind::unsigned_integer: return std::to_string(node.get_unsigned());
    case JsonNode::Kind::signed_integer: return std::to_string(node.get_signed());
    // Floats and strings go through the library's own writer, so that digits and escapes come out
    // spelled as in the text this is compared with.
    case JsonNode::Kind::floating: return encode_json_compact(Json(node.get_double()));
    case JsonNode::Kind::string: return encode_json_compact(Json(std::string(node.get_string())));
    case JsonNode::Kind::array: {
      std::string out = "[";
      std::size_t count = 0;
      // count is tested before it is raised, so it is 0 for the first element, which gets no
      // comma, and ends as the number of elements walked.
      for (JsonNode element : node.elements()) out += (count++ ? "," : "") + walk_text(element);
      // Checks the stored count against the steps actually taken, at every array of the walk.
      EXPECT_EQ(count, node.element_count());
      return out + "]";
    }
    case JsonNode::Kind::object: {
      std::string out = "{";
      bool first = true;
      for (JsonNode::Member member : node.members()) {
        // The key is encoded again because the node holds it unescaped; a quote or control
        // character written bare would break the text.
        out += (first ? "" : ",") + encode_json_compact(Json(std::string(member.key))) + ":" + walk_text(member.value);
        first = false;
      }
      return out + "}";
    }
  }
  // Reached by a kind outside the cases above; the mark then shows up as a difference in the
  // comparison.
  return "?";
}

TEST(JsonDocument, NodesWalkNestedValuesInOrder) {
  // Holds both integer extremes, 2^64 - 1 and -2^63, empty containers, an embedded NUL, and values
  // that follow a nested container, where a wrong step past the container would show.
  const std::string text =
      R"({"a":[1,{"b":[2.5,-3,[]],"c":{}},"s\u0000t",[[18446744073709551615]]],"n":-9223372036854775808,)"
      R"("f":false,"t":true,"z":null,"e":"","d":1e-7,"after":{"k":[{"x":1},{"y":-1.5}],"last":"\u00e9"}})";
  auto document = JsonDocument::parse(text);
  ASSERT_TRUE(document) << document.error().message;
  // The walk must give the same text as building a Json value and writing that, so order, nesting
  // and number kinds are all compared at once.
  EXPECT_EQ(walk_text(document->root()), encode_json_compact(*parse_json(text)));
  EXPECT_EQ(document->root().members().begin() == document->root().members().end(), false);
  auto empty = JsonDocument::parse("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->root().element_count(), 0u);
  EXPECT_TRUE(empty->root().elements().begin() == empty->root().elements().end());
  // A lone scalar as the root: there is no container around it to mark where the value ends.
  for (const char* scalar : {"7", "-7", "0.5", "\"x\"", "true", "null"}) {
    auto lone = JsonDocument::parse(scalar);
    ASSERT_TRUE(lone) << scalar;
    EXPECT_EQ(walk_text(lone->root()), encode_json_compact(*parse_json(scalar))) << scalar;
  }
}

// A text read where it lies may be followed by anything, or by nothing readable at all: one that
// ends next to an unmapped page reads the same as everywhere else, at every distance from it.
TEST(JsonDocument, ATextEndingAtTheEdgeOfMappedMemoryReadsTheSame) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Two adjacent pages are mapped together so that nothing else can lie behind the first one.
  void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* pages = static_cast<char*>(mapped);
  // With the second page closed, a read that crosses the border stops the process instead of
  // quietly returning some byte.
  ASSERT_EQ(::mprotect(pages + page, page, PROT_NONE), 0);
  const std::string texts[] = {R"({"text":"a string long enough to be read in blocks of 64 bytes at a time, surely","n":[1,2.5,-3]})",
                               R"(["x"])", R"("lone")", "12345", "true", R"({"a":1,"a":2})", R"(["unterminated)", "[1,"};
  for (const std::string& text : texts) {
    // The reference is read from an ordinary string, away from the border.
    const auto expected = parse_json(text);
    // Gap 0 puts the last byte of the text at the very end of the page; the last gaps exceed the
    // padding, so both sides of that threshold are covered.
    for (std::size_t gap = 0; gap <= kJsonReadPadding + 8; ++gap) {
      // With a page of 4096 bytes and gap 0, "true" starts at offset 4092 and ends at 4095.
      char* at = pages + page - gap - text.size();
      // Refilling wipes the text of the previous gap and surrounds the new one with letters, so a
      // reader running past its end meets junk rather than helpful zeros.
      std::memset(pages, 'x', page);
      std::memcpy(at, text.data(), text.size());
      const std::string_view placed(at, text.size());
      const auto value = parse_json(placed);
      ASSERT_EQ(value.has_value(), expected.has_value()) << text << " gap " << gap;
      if (expected) {
        EXPECT_EQ(*value, *expected) << text << " gap " << gap;
      } else {
        EXPECT_EQ(value.error().message, expected.error().message) << text << " gap " << gap;
      }
      // The same placement is read through JsonDocument, whose nodes are then turned into a value
      // while the text is still in place.
      const auto document = JsonDocument::parse(placed);
      ASSERT_EQ(document.has_value(), expected.has_value()) << text << " gap " << gap;
      if (document) {
        EXPECT_EQ(document->root().to_json(), *expected);
      }
    }
  }
  ::munmap(mapped, 2 * page);
}

// Keys are told apart by their length and outer bytes first, then by their whole text.
TEST(ParseJson, KeysAlikeAtTheirEndsAreStillDifferent) {
  // Both keys have 23 bytes and differ in a single one in the middle, so length and ends cannot
  // separate them.
  const std::string middle_a = "abcdefghij_A_klmnopqrst", middle_b = "abcdefghij_B_klmnopqrst";
  EXPECT_TRUE(parse_json("{\"" + middle_a + "\":1,\"" + middle_b + "\":2}"));
  // Pairs such as abc and aXc share length, first and last byte at several short lengths; the
  // empty key, which has no outer bytes at all, is among them.
  EXPECT_TRUE(parse_json(R"({"abc":1,"aXc":2,"ab":3,"":4,"abcd":5,"abXd":6,"abcdefg":7,"abcXefg":8})"));
  auto repeated = parse_json("{\"" + middle_a + "\":1,\"" + middle_b + "\":2,\"" + middle_a + "\":3}");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate key \"" + middle_a + "\" at $ (line 1, column 1)");
  // The same in an object too large to compare its keys pairwise.
  std::string many = "{";
  // The number is written after its own last digit, which gives 30 different keys between equal
  // ends: 7 becomes 77 and 17 becomes 717.
  for (int i = 0; i < 30; ++i) many += "\"prefix_shared_" + std::to_string(i % 10) + std::to_string(i) + "_suffix_shared\":0,";
  EXPECT_TRUE(parse_json(many + "\"end\":0}"));
  // 77 is the key that i = 7 has already produced.
  auto many_repeated = parse_json(many + "\"prefix_shared_77_suffix_shared\":0}");
  ASSERT_FALSE(many_repeated);
  EXPECT_EQ(many_repeated.error().message, R"(duplicate key "prefix_shared_77_suffix_shared" at $ (line 1, column 1))");
  EXPECT_TRUE(JsonDocument::parse(many + "\"end\":0}"));
  EXPECT_FALSE(JsonDocument::parse(many + "\"prefix_shared_77_suffix_shared\":0}"));
}

// Documents larger than the parser kept between reads, after and before small ones.
TEST(JsonDocument, LargeAndSmallDocumentsInTurn) {
  // The items are 300000 objects with a comma after each, so the closing {} is needed to make the
  // array valid and brings the count to 300001.
  std::string large = "[";
  for (int i = 0; i < 300000; ++i) large += R"({"id":")" + std::to_string(i) + R"(","v":[)" + std::to_string(i) + "]},";
  large += "{}]";
  ASSERT_GT(large.size(), std::size_t{5} << 20);
  // The second round reads the large text right after a small one, the first round starts with it,
  // so buffers are met in both states.
  for (int round = 0; round < 2; ++round) {
    auto document = JsonDocument::parse(large);
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(document->root().element_count(), 300001u);
    std::uint64_t sum = 0;
    // The final {} has no members and adds nothing to the sum.
    for (JsonNode item : document->root().elements()) {
      for (JsonNode::Member member : item.members())
        if (member.key == "v") sum += (*member.value.elements().begin()).get_unsigned();
    }
    // The sum of 0 to 299999 is 44'999'850'000, beyond 32 bits, so the product is computed in 64
    // bits. A skipped or repeated item would change it.
    EXPECT_EQ(sum, std::uint64_t{300000} * 299999 / 2);
    auto small = parse_json(R"({"a":[1]})");
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["a"][0], 1);
  }
  auto value = parse_json(large);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 300001u);
  // Items are numbered from 0, so index and id agree; this is the last one before the closing {}.
  EXPECT_EQ((*value)[299999]["id"], "299999");

  // Parsed again once its wide integer is made a float, into buffers sized for the longer text;
  // and refused where the fault is.
  std::string wide = large;
  // Inserted just before the final bracket, which makes it element 300002 and leaves all the text
  // before it unchanged.
  wide.insert(wide.size() - 1, ",123456789012345678901234567890");
  auto wide_value = parse_json(wide);
  ASSERT_TRUE(wide_value) << wide_value.error().message;
  EXPECT_EQ(wide_value->size(), 300002u);
  EXPECT_DOUBLE_EQ(wide_value->back().get<double>(), 123456789012345678901234567890.0);
  auto broken = JsonDocument::parse(large.substr(0, large.size() - 1) + "\n,]");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().line, 2u);
}

TEST(JsonPathText, QuotesKeysThatAreNotPlainWords) {
  EXPECT_EQ(json_path_text({}), "$");
  // A part is either a key or an index. A plain word follows a dot and an index stands in
  // brackets; a key with a space or a leading digit is quoted in brackets, so the path can be read
  // back without doubt.
  EXPECT_EQ(json_path_text({std::string("messages"), std::size_t{2}, std::string("a b"), std::string("9x")}),
            R"($.messages[2]["a b"]["9x"])");
}

}  // namespace
}  // namespace corvanel::base
