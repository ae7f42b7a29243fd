/*
 * Pins the exact bytes of the JSON encoders and the lengths that the dump sizer counts. Cases pair
 * a value with its expected text, run it through an encoder and compare; some also read the text
 * back through parse_json or take nlohmann's dump() as the reference. JsonValueWriter and
 * JsonDumpSizer accept the same token calls, so one sequence can drive both and check one against
 * the other. Ill-formed UTF-8 divides them: the encoders replace the bad bytes, while the sizer
 * gives no size.
 */
#include "base/json_write.h"

#include "base/json_read.h"
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvanel::base {
namespace {

using namespace std::string_literals;

// Takes the result without checking it, so it suits only text that must parse; the test of
// ill-formed UTF-8 calls parse_json itself and looks at has_value().
Json parse(std::string_view text) { return parse_json(text).value(); }

// Whether the writer took the text as given, without repairing a byte.
bool written_unrepaired(std::string_view text) {
  std::string out;
  JsonTextWriter writer(out, JsonLayout::compact);
  // The answer is all that counts here: string() returns false once it has replaced a byte, and
  // the text in `out` is dropped.
  return writer.string(text);
}

TEST(JsonEncoders, PrettyLayoutGolden) {
  // The line break and spaces inside this literal must not reach either output. `meta` stands
  // before `list`, so sorted keys would fail, and empty containers sit at several depths because
  // each must stay on one line as [] or {}.
  Json value = parse(R"({"id":"c1","messages":[],"meta":{},"list":[1,{"a":null,"b":[true,false]},[]],
                        "nested":{"x":{"y":[{}]}},"n":-3})");
  EXPECT_EQ(encode_json_pretty(value),
            "{\n"
            "  \"id\": \"c1\",\n"
            "  \"messages\": [],\n"
            "  \"meta\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": null,\n"
            "      \"b\": [\n"
            "        true,\n"
            "        false\n"
            "      ]\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"x\": {\n"
            "      \"y\": [\n"
            "        {}\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"n\": -3\n"
            "}");
  EXPECT_EQ(encode_json_compact(value),
            R"({"id":"c1","messages":[],"meta":{},"list":[1,{"a":null,"b":[true,false]},[]],)"
            R"("nested":{"x":{"y":[{}]}},"n":-3})");
}

TEST(JsonEncoders, ScalarsAndEmptyContainersAtTheTop) {
  struct Case {
    Json value;
    std::string text;
  };
  // The integers sit at the ends of their ranges: 18446744073709551615 does not fit a signed
  // 64-bit integer, and -9223372036854775808 has no positive counterpart in one. With nothing
  // inside the value there is no line to indent, so both layouts must give the same text.
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json("x"), "\"x\""},
      {Json(std::uint64_t{0}), "0"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_json_pretty(c.value), c.text);
    EXPECT_EQ(encode_json_compact(c.value), c.text);
  }
}

TEST(JsonEncoders, FloatsStayFloatsAndReadBack) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers keep a `.0`, or they would read back as integers. The neighbours 1e15 and 1e16,
  // and 0.0001 and 0.00001, show plain digits giving way to an exponent. JSON has no NaN or
  // infinity, so those become null.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.25e-7, "1.25e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string text = encode_json_compact(Json(c.value));
    EXPECT_EQ(text, c.text) << c.value;
    // A null would not read back as a float, so the three non-finite cases end here.
    if (!std::isfinite(c.value)) continue;
    Json back = parse(text);
    ASSERT_TRUE(back.is_number_float()) << text;
    // -0.0 == 0.0 holds for doubles, so the sign of zero is proved by the text comparison above
    // and not by this one.
    EXPECT_EQ(back.get<double>(), c.value) << text;
  }
}

TEST(JsonEncoders, TextEscapes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"a\tb\nc\x1f", R"("a\tb\nc\u001f")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\b\f\r\x01\x00", 5), R"("\b\f\r\u0001\u0000")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"é 😀 日本", "\"é 😀 日本\""},
      {"\x1a\x1b", R"("\u001a\u001b")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_json_compact(Json(c.text)), c.encoded);
    // The same text again as a key, since keys need the same escapes as values.
    EXPECT_EQ(encode_json_pretty(Json::object({{c.text, 1}})), "{\n  " + c.encoded + ": 1\n}");
  }
}

// Texts peers have always had from nlohmann's dump() (tool-call arguments) keep its bytes.
TEST(JsonEncoders, AsDumpedGivesDumpsBytes) {
  // dump() pads an exponent to two digits, 1e-05 where the compact encoder gives 1e-5, so that
  // number tells the two formats apart.
  const Json cases[] = {
      Json::parse(R"({"query":"a \"quoted\" \\ path\n\ttab","limit":10,"weights":[0.5,1.25,-3.0],"deep":{"a":[[],{}]}})"),
      Json::array({0, -1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}),
      Json::array({1e15, 1e16, 1e-5, 1e-4, 1e300, -0.0, 5e-324, 0.1, 123456.789, std::nan("")}),
      Json::array({true, false, nullptr, Json::object(), Json::array()}),
      Json(std::string("ctl \x01\x1f\x7f é → 🙂 \b\f\r")),
      Json(42),
      Json(2.5),
  };
  for (const Json& value : cases) EXPECT_EQ(encode_json_as_dumped(value), value.dump()) << value.dump();
  // Where dump() would throw, the text is still written.
  EXPECT_EQ(encode_json_as_dumped(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonEncoders, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // `\xff` and `b` are separate literals because b is a hex digit and would be read as part of the
  // escape. A sequence that starts well and is cut gets one replacement, as E6 97 does; bytes that
  // can't belong together get one each, so C0 AF gives two and F4 90 80 80 gives four.
  const Case cases[] = {
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},                       // a byte that never starts a sequence
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // cut short at the end
      {"\xE6\x97" "x", "\"\xEF\xBF\xBDx\""},                         // one replacement for the cut sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong: each byte replaced
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    std::string encoded = encode_json_compact(Json(c.text));
    EXPECT_EQ(encoded, c.encoded);
    EXPECT_TRUE(parse_json(encoded).has_value());
    // repair_utf8 and the writer must make the same replacements: text repaired first encodes to
    // the same bytes, and the writer then has nothing left to replace.
    EXPECT_EQ(encode_json_compact(Json(repair_utf8(c.text))), c.encoded);
    EXPECT_FALSE(written_unrepaired(c.text));
    EXPECT_TRUE(written_unrepaired(repair_utf8(c.text)));
  }
}

// Plain runs are skipped several bytes at a time: what needs care is found at every offset.
TEST(JsonEncoders, FindsWhatNeedsCareAtEveryOffset) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {{"\"", R"(\")"},      {"\\", R"(\\)"},    {"\x1f", R"(\u001f)"},
                        {"\n", R"(\n)"},      {"\x7f", "\x7f"},      {"\xC3\xA9", "\xC3\xA9"},
                        {"\xE2\x86\x92", "\xE2\x86\x92"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                        {"\xff", "\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    // Head and tail together are always 17 bytes, so the case moves through positions 0 to 17
    // while the total length stays the same. At 17 the tail is empty, and a cut sequence then ends
    // the text instead of meeting a `z`.
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string head(before, 'a'), tail(17 - before, 'z');
      EXPECT_EQ(encode_json_compact(Json(head + c.text + tail)), "\"" + head + c.encoded + tail + "\"")
          << before << " " << c.encoded;
    }
  }
}

// Texts longer than a few kilobytes are written piece by piece: whatever needs care is found
// and written whole on either side of every piece's end, in values and in keys.
TEST(JsonEncoders, LongTextsAcrossPieceEnds) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {{"\"", R"(\")"},
                        {"\n", R"(\n)"},
                        {"\x01", R"(\u0001)"},
                        {"\xC3\xA9", "\xC3\xA9"},
                        {"\xE2\x86\x92", "\xE2\x86\x92"},
                        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                        {"\xE6\x97", "\xEF\xBF\xBD"},
                        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
                        {"\xff", "\xEF\xBF\xBD"}};
  // Each text is 9000 bytes plus the case, so it runs past both ends, whichever of them the case
  // sits at.
  for (std::size_t piece_end : {4096u, 8192u}) {
    for (const Case& c : cases) {
      // For the end at 4096 the case starts at 4091 to 4097. A four-byte character at 4092 fills
      // the last bytes before the end, at 4093 to 4095 it straddles the end, and from 4096 it lies
      // wholly after it.
      for (std::size_t before = piece_end - 5; before <= piece_end + 1; ++before) {
        // Every byte of the tail needs care too, so nothing is copied in blocks past the end.
        const std::string head(before, 'a'), tail(9000 - before, '\t');
        std::string encoded_tail;
        for (std::size_t i = 0; i < tail.size(); ++i) encoded_tail += R"(\t)";
        const std::string expected = "\"" + head + c.encoded + encoded_tail + "\"";
        ASSERT_EQ(encode_json_compact(Json(head + c.text + tail)), expected) << before << " " << c.encoded;
        // The expected text doubles as the mark of ill-formed input: only those cases encode to
        // the replacement character.
        ASSERT_EQ(written_unrepaired(head + c.text + tail), c.encoded != "\xEF\xBF\xBD") << before << " " << c.encoded;
        ASSERT_EQ(encode_json_compact(Json::object({{head + c.text + tail, 1}})), "{" + expected + ":1}")
            << before << " " << c.encoded;
      }
    }
  }
}

// Indents are copied in blocks: deep levels still get exactly two spaces each.
TEST(JsonEncoders, DeepIndents) {
  // 79 objects wrap the array, so the object at level L carries n = 79 - L: the outermost has 79,
  // the innermost 1. The deepest line, the array's element, stands at level 80 behind 160 spaces.
  constexpr int kDepth = 80;
  Json value = Json::array({1});
  // The new object has taken the old value before it is assigned back, so moving out of `value`
  // here loses nothing.
  for (int i = 1; i < kDepth; ++i) value = Json::object({{"k", std::move(value)}, {"n", i}});
  std::string expected;
  auto indent = [](int level) { return "\n" + std::string(2 * level, ' '); };
  // Opening lines run from the outside in and closing ones from the inside out, because `n` comes
  // after the whole nested value of `k`.
  for (int level = 0; level < kDepth - 1; ++level) expected += "{" + indent(level + 1) + "\"k\": ";
  expected += "[" + indent(kDepth) + "1" + indent(kDepth - 1) + "]";
  for (int level = kDepth - 2; level >= 0; --level) {
    expected += "," + indent(level + 1) + "\"n\": " + std::to_string(kDepth - 1 - level) + indent(level) + "}";
  }
  EXPECT_EQ(encode_json_pretty(value), expected);
}

TEST(JsonEncoders, FreeFormObjectsKeepTheirOrderAndNumberKinds) {
  Json value = Json::object();
  value["z"] = 1;
  value["a"] = -1;
  value["m"] = 1.0;
  value["z"] = 2;  // replaced in place
  // Sorted keys would put `a` first. `z` keeps the place of its first assignment, and 1.0 must not
  // shrink to 1.
  EXPECT_EQ(encode_json_compact(value), R"({"z":2,"a":-1,"m":1.0})");
}

TEST(JsonValueWriter, BuildsTheSameValueAsTheText) {
  // Inside an object each value follows its key(); inside an array values stand alone. take()
  // comes after the outermost end_object(), when the value is complete.
  JsonValueWriter w;
  w.begin_object();
  w.key("list");
  w.begin_array();
  w.unsigned_integer(1);
  w.begin_object();
  w.end_object();
  w.string("s");
  w.end_array();
  w.key("f");
  w.floating(2.0);
  w.key("n");
  w.null();
  w.end_object();
  Json value = w.take();
  EXPECT_EQ(encode_json_compact(value), R"({"list":[1,{},"s"],"f":2.0,"n":null})");
  // A signed 1 gives the same text, so the kind of the number has to be checked on the value
  // itself.
  EXPECT_TRUE(value["list"][0].is_number_unsigned());
}

// Long texts are measured by what dump() writes of them without writing them: the same length
// for every kind of value, every escape at every offset of a block, and no length where dump()
// throws (ill-formed UTF-8, in a value or in a key).
TEST(JsonDumpSizer, CountsWhatDumpWrites) {
  std::vector<Json> cases = {
      Json::parse(R"({"query":"a \"quoted\" \\ path\n\ttab","limit":10,"weights":[0.5,1.25,-3.0],"deep":{"a":[[],{}]}})"),
      Json::array({0, -1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}),
      Json::array({1e15, 1e16, 1e-5, 1e-4, 1e300, -0.0, 5e-324, 0.1, 123456.789, std::nan("")}),
      Json::array({true, false, nullptr, Json::object(), Json::array(), Json::array({Json::object()})}),
      Json(std::string("ctl \x01\x1f\x7f é → 🙂 \b\f\r")),
      Json::object({{"é\n\"key", {{"", 1}}}, {"b", Json::array({"x", 2.5, nullptr})}}),
      Json(42),
      Json(std::string()),
  };
  const std::string needs_care[] = {"\"", "\\", "\x1f", "\n", "\x7f", "\xC3\xA9", "\xE2\x86\x92", "\xF0\x9F\x98\x80"};
  for (const std::string& care : needs_care) {
    // The filler adds up to 33 bytes around each case, which puts it at every offset from 0 to 33.
    for (std::size_t before = 0; before < 34; ++before) {
      cases.push_back(Json(std::string(before, 'a') + care + std::string(33 - before, 'z')));
    }
  }
  // Blocks that hold several escapes, other control characters and multi-byte sequences.
  std::string mixed;
  // Dropping 0 to 6 leading bytes shifts the later repeats against the block positions. Those
  // bytes are plain ASCII, so the cut never splits a character.
  for (int n = 0; n < 40; ++n) mixed += "line\nbreak \"quoted\" \\ électron\x0b\x01\t→ 🙂 ATP"s.substr(n % 7);
  cases.push_back(Json(mixed));
  cases.push_back(Json::object({{mixed, mixed}}));
  for (const Json& value : cases) {
    // A missing size compares unequal to any number, so it fails here too. The count made through
    // JsonDumpSizer directly must agree with it.
    EXPECT_EQ(dumped_size(value), value.dump().size()) << value.dump();
    JsonDumpSizer tokens;
    tokens.value(value);
    EXPECT_EQ(tokens.size(), value.dump().size());
  }
  // The token calls of a record, as JsonValueWriter builds its value.
  auto write = [](auto& w) {
    // The parameter is generic so that the sizer and json_value_from run the very same calls;
    // whatever type is passed in needs all of these methods.
    w.begin_object();
    w.key("list");
    w.begin_array();
    w.unsigned_integer(1);
    w.signed_integer(-20);
    w.begin_object();
    w.end_object();
    w.string("s\t");
    w.end_array();
    w.key("f");
    w.floating(2.0);
    w.key("inf");
    // dump() writes infinity as null, so four bytes must be counted.
    w.floating(std::numeric_limits<double>::infinity());
    w.key("n");
    w.null();
    w.key("b");
    w.boolean(false);
    w.end_object();
  };
  JsonDumpSizer sizer;
  write(sizer);
  // The text comes to 63 bytes, of which the string takes five: two quotes, the s and the two
  // bytes of its escaped tab.
  EXPECT_EQ(sizer.size(), json_value_from(write).dump().size());
  for (const std::string& bad : {std::string("a\xff"), std::string(40, 'a') + "\xC3", std::string("\xED\xA0\x80"),
                                 std::string(20, 'a') + "é\xff" + std::string(20, 'b')}) {
    // Confirms first that dump() refuses the text; without that, a missing size would prove
    // nothing.
    EXPECT_THROW((void)Json(bad).dump(), Json::type_error);
    EXPECT_FALSE(dumped_size(Json(bad)).has_value());
    EXPECT_FALSE(dumped_size(Json::object({{bad, 1}})).has_value());
  }
}

}  // namespace
}  // namespace corvanel::base
