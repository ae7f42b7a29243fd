// The stored form of the knowledge map's line records, both ways: what reads, what is refused
// and with which text, and what a read-then-write gives back.
#include "store/graph/lines.h"

#include <gtest/gtest.h>

namespace corvanel::store::graph {
namespace {

// The branch is picked at compile time by T. A type without a branch still compiles and gives an
// empty string, so a new record type needs its own line here before check_table can say anything
// about it. FormatStamp has none: its test calls the parser directly and compares the field.
template <class T>
std::string encode(const T& record) {
  std::string out;
  if constexpr (std::is_same_v<T, NodeLine>) serialize_node_line(record, out);
  if constexpr (std::is_same_v<T, ChainLine>) serialize_chain_line(record, out);
  if constexpr (std::is_same_v<T, CheckpointRow>) serialize_checkpoint_row(record, out);
  if constexpr (std::is_same_v<T, CoverageRow>) serialize_coverage_row(record, out);
  return out;
}

// A line that reads, and the line written back from it.
template <class T>
std::string round_trip(std::string_view line) {
  // A refusal is turned into text rather than failing here, so one string carries both outcomes
  // and the tables below can list accepted and refused lines side by side.
  auto record = parse_json_line<T>(line);
  if (!record) return "refused: " + record.error().cause_text();
  return encode(*record);
}

// Each character takes two bytes in UTF-8, so a count of 81 gives 162 bytes. That keeps a limit
// counted in characters distinguishable from one counted in bytes.
std::string repeat_e_acute(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

// The start of `out` chooses the kind of check. With "refused: " alone any refusal passes,
// whatever its cause; text after it also pins the beginning of the cause. Anything else must equal
// the rewritten line byte for byte, key order included.
struct RoundTrip {
  std::string in;
  std::string out;  // "refused: <text start>" when the line must not read
};

template <class T>
void check_table(const std::vector<RoundTrip>& cases) {
  for (const RoundTrip& c : cases) {
    std::string got = round_trip<T>(c.in);
    // A line that reads although it should be refused yields JSON starting with `{`, so the prefix
    // check fails and the message shows what was written instead. The checks are EXPECT, so one
    // bad row does not hide the rows after it.
    if (c.out.starts_with("refused: ")) {
      EXPECT_TRUE(got.starts_with(c.out)) << c.in << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

// Leniency differs by field, and the rows fix it. A null createdAt counts as absent, but a null
// aliases or provenance refuses the line; a number as createdAt refuses it, while a number as
// discipline is just left out. Unknown keys survive at the top level, yet the `x` inside a
// provenance point is lost on rewrite. Whitespace around the object is accepted, but other
// trailing text, a byte order mark, a repeated key or invalid UTF-8 is not.
TEST(GraphLines, NodeLines) {
  check_table<NodeLine>({
      // Lists are written even when empty; createdAt only when present.
      {R"({"id":"prop_1","name":"N","statement":"S"})",
       R"({"id":"prop_1","name":"N","statement":"S","aliases":[],"provenance":[]})"},
      {R"({"id":"prop_1","name":"N","statement":"S","createdAt":null})",
       R"({"id":"prop_1","name":"N","statement":"S","aliases":[],"provenance":[]})"},
      // Known keys in their order, unknown keys after them, values unchanged.
      {R"({"discipline":" biology ","provenance":[{"chatId":"c","messageId":"m","x":1}],"note":{"a":[1,2.5]},"statement":"S","name":"N","id":"p","aliases":["a"],"createdAt":"t"})",
       R"({"id":"p","name":"N","statement":"S","aliases":["a"],"createdAt":"t","provenance":[{"chatId":"c","messageId":"m"}],"discipline":"biology","note":{"a":[1,2.5]}})"},
      // A text that is no discipline key is kept as stored, so a rewrite keeps it; a value that
      // is no text reads as absent. The line still reads.
      {R"({"id":"p","name":"N","statement":"S","discipline":"Biology"})",
       R"({"id":"p","name":"N","statement":"S","aliases":[],"provenance":[],"discipline":"Biology"})"},
      {R"({"id":"p","name":"N","statement":"S","discipline":" unsorted"})",
       R"({"id":"p","name":"N","statement":"S","aliases":[],"provenance":[],"discipline":" unsorted"})"},
      {R"({"id":"p","name":"N","statement":"S","discipline":7})",
       R"({"id":"p","name":"N","statement":"S","aliases":[],"provenance":[]})"},
      {R"({"id":"p","name":"N","statement":"S","discipline":[]})",
       R"({"id":"p","name":"N","statement":"S","aliases":[],"provenance":[]})"},
      {R"({"id":"p","name":"N","statement":"S","discipline":"computer-science"})",
       R"({"id":"p","name":"N","statement":"S","aliases":[],"provenance":[],"discipline":"computer-science"})"},
      // Provenance points: messageId defaults to "", the positional form reads.
      {R"({"id":"p","name":"N","statement":"S","provenance":[{"chatId":"c"},["d","m"],["e"]]})",
       R"({"id":"p","name":"N","statement":"S","aliases":[],"provenance":[{"chatId":"c","messageId":""},{"chatId":"d","messageId":"m"},{"chatId":"e","messageId":""}]})"},
      {"  {\"id\":\"p\",\"name\":\"N\",\"statement\":\"\"}\t\r\n",
       R"({"id":"p","name":"N","statement":"","aliases":[],"provenance":[]})"},
      // Refusals.
      {R"({"id":"p","statement":"S"})", "refused: missing field `name`"},
      {R"({"id":"p","name":"N","name":"M","statement":"S"})", "refused: "},
      {R"({"id":"p","name":"N","statement":"S","aliases":null})", "refused: "},
      {R"({"id":"p","name":"N","statement":"S","provenance":null})", "refused: "},
      {R"({"id":"p","name":"N","statement":"S","createdAt":5})", "refused: "},
      {R"({"id":"p","name":"N","statement":"S","provenance":[[]]})", "refused: invalid length 0"},
      {R"({"id":"p","name":"N","statement":"S"} x)", "refused: "},
      {R"(["p","N","S"])", "refused: expected struct NodeLine"},
      {"{", "refused: "},
      {"\xEF\xBB\xBF{\"id\":\"p\",\"name\":\"N\",\"statement\":\"S\"}", "refused: "},
      {"{\"id\":\"p\",\"name\":\"N\xFF\",\"statement\":\"S\"}", "refused: "},
  });
}

// `premises` must be present but may be empty, while a missing `provenance` is filled in as an
// empty list. Topic and attribution are trimmed, and one that is blank or not text disappears from
// the rewrite; 100 characters of attribution come back as 80. Relation is the strict field: null
// means entails, but a wrong case such as `Supports`, or a value that is not text, refuses the
// whole line.
TEST(GraphLines, ChainLines) {
  check_table<ChainLine>({
      {R"({"id":"arg_1","premises":["a","b"],"conclusion":"c"})",
       R"({"id":"arg_1","premises":["a","b"],"conclusion":"c","provenance":[]})"},
      // entails is the default and is never written back.
      {R"({"id":"a","premises":[],"conclusion":"c","relation":"entails"})",
       R"({"id":"a","premises":[],"conclusion":"c","provenance":[]})"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":null})",
       R"({"id":"a","premises":["p"],"conclusion":"c","provenance":[]})"},
      {R"({"relation":"respondsTo","attribution":"  Kant ","topic":" ethics ","createdAt":"t","provenance":[],"conclusion":"c","premises":["p"],"id":"a","z":null})",
       R"({"id":"a","premises":["p"],"conclusion":"c","provenance":[],"createdAt":"t","topic":"ethics","relation":"respondsTo","attribution":"Kant","z":null})"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","topic":"   ","attribution":5})",
       R"({"id":"a","premises":["p"],"conclusion":"c","provenance":[]})"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","attribution":")" + std::string(100, 'x') + R"("})",
       R"({"id":"a","premises":["p"],"conclusion":"c","provenance":[],"attribution":")" + std::string(80, 'x') +
           R"("})"},
      // 81 characters of two bytes each: cut by characters, not bytes.
      {R"({"id":"a","premises":["p"],"conclusion":"c","attribution":")" + repeat_e_acute(81) + R"("})",
       R"({"id":"a","premises":["p"],"conclusion":"c","provenance":[],"attribution":")" + repeat_e_acute(80) + R"("})"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":"Supports"})",
       "refused: unknown chain relation `Supports`"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":true})", "refused: unknown chain relation true"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":1})", "refused: unknown chain relation 1"},
      {R"({"id":"a","conclusion":"c"})", "refused: missing field `premises`"},
      {R"({"id":"a","premises":[1],"conclusion":"c"})", "refused: "},
      {R"("a")", "refused: expected struct ChainLine"},
  });
}

// Both row types need their keys under the exact names: `chat` does not stand in for `chatId`.
// Unknown keys such as `k` are carried through after the known ones.
TEST(GraphLines, CheckpointAndCoverageRows) {
  check_table<CheckpointRow>({
      {R"({"foldedAt":"t","chatId":"c","k":1})", R"({"chatId":"c","foldedAt":"t","k":1})"},
      {R"({"chat":"c","foldedAt":"t"})", "refused: missing field `chatId`"},
      {"[]", "refused: expected struct CheckpointRow"},
  });
  // `tokens` is the one field here that may be missing, and it is then written as 0. Its largest
  // accepted value in the table is 2^64 - 1, which must come back digit for digit, so it cannot
  // pass through a double; negative and fractional numbers are refused.
  check_table<CoverageRow>({
      {R"({"chatId":"c","fp":"f","foldedAt":"t"})", R"({"chatId":"c","fp":"f","tokens":0,"foldedAt":"t"})"},
      {R"({"chatId":"c","fp":"f","tokens":18446744073709551615,"foldedAt":"t"})",
       R"({"chatId":"c","fp":"f","tokens":18446744073709551615,"foldedAt":"t"})"},
      {R"({"chatId":"c","fp":"f","tokens":-1,"foldedAt":"t"})", "refused: "},
      {R"({"chatId":"c","fp":"f","tokens":1.5,"foldedAt":"t"})", "refused: "},
      {R"({"chatId":"c","tokens":1,"foldedAt":"t"})", "refused: missing field `fp`"},
      {"1", "refused: expected struct CoverageRow"},
  });
}

// The version must fit 32 unsigned bits: 4294967295 reads and 4294967296 does not. It must also be
// written as an integer, so 1.0 and "1" are refused. Unlike the record lines above, the stamp also
// reads in array form, `[2]`.
TEST(GraphLines, FormatStamp) {
  struct Case {
    std::string text;
    // No value means the text must not parse at all. That is distinct from version 0, which is a
    // valid stamp.
    std::optional<std::uint32_t> version;
  };
  const Case cases[] = {
      {"{\n  \"version\": 1\n}\n", 1},
      {R"({"version":0,"written_by":"x"})", 0},
      {"[2]", 2},
      {R"({"version":4294967295})", 4294967295u},
      {R"({"version":4294967296})", std::nullopt},
      {R"({"version":-1})", std::nullopt},
      {R"({"version":1.0})", std::nullopt},
      {R"({"version":"1"})", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {R"({"version":1} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"version\":1}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto stamp = parse_json_line<FormatStamp>(c.text);
    // This has to be an ASSERT: past it both sides agree on having a value, so `*c.version` below
    // is read only when it is there.
    ASSERT_EQ(stamp.has_value(), c.version.has_value()) << c.text;
    if (stamp) {
      EXPECT_EQ(stamp->version, *c.version) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvanel::store::graph
