/*
 * Exercises a JSON record codec through small sample types whose `fields` template hands a visitor
 * each key, the member behind it and its presence and reading rules. The same `fields` body serves
 * both directions: the encoders turn a record into compact text, indented text or a JSON value,
 * and `read_json` turns text back into a record or an error message. Earlier tests pin exact
 * output strings and exact messages, so a change in key order, number format or wording shows up
 * here. The last test reads many documents into one broad record and compares the result with a
 * read from a document that was parsed and checked beforehand. The tests share types and text
 * builders but no mutable state.
 */
#include "base/json_record.h"
#include "support/checked_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace corvanel::base {
namespace {

// Example records, shaped like the stored ones.

enum class Relation { entails, contradicts };
// The parameter has no name because only its type matters: it picks the table for this enum. A new
// enumerator needs a new pair and a larger array size. Text that matches no pair is refused on
// reading, as "implies" is below.
constexpr std::array<std::pair<Relation, std::string_view>, 2> json_enum_names(Relation) {
  return {{{Relation::entails, "entails"}, {Relation::contradicts, "contradicts"}}};
}

// Both members are required on reading, so `{"path":"p"}` is refused for its missing `size`. There
// is no `extra` here, so unknown keys are dropped when an entry is read and written again. The
// equality operator lets a test compare preview lists before and after a round trip.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("size", size);
  }
  bool operator==(const Entry&) const = default;
};

struct Attachment {
  std::string id;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> file_count;
  std::vector<Entry> skipped;
  std::optional<std::string> content_hash;
  LenientList<Entry> preview;
  Relation relation = Relation::entails;
  std::uint32_t bytes = 0;
  double score = 0;
  JsonExtra extra;

  template <class V>
  void fields(V& v) {
    // The order of these calls is the order of keys in the output. With no further arguments a
    // plain member is required: a document without `id` does not read.
    v("id", id);
    // An empty optional is written as `"mime":null` under this rule, while `contentHash` below,
    // which names no rule, vanishes from the output when empty.
    v("mime", mime, Presence::null_when_absent);
    v("fileCount", file_count, Presence::null_when_absent);
    // An empty list is still written as `[]`, and a document without the key reads as an empty
    // list. Elements that are present must read, or the whole record is refused.
    v("skipped", skipped, Presence::always, Reading::defaulted);
    v("contentHash", content_hash);
    v("preview", preview, Presence::omit_when_empty);
    // The default, `entails`, leaves no trace in the output, so a reader must supply the same
    // default for a round trip to keep the meaning.
    v("relation", relation, Presence::omit_when_default);
    v("bytes", bytes, Presence::omit_when_default);
    // `defaulted` forgives only a missing key. A present value of the wrong type, such as the
    // string "1", still refuses the record.
    v("score", score, Presence::always, Reading::defaulted);
    // Collects the keys that no call above declares, and writes them back after the declared ones.
    v.extra(extra);
  }
};

struct TextBlock {
  // This is the value of the `type` member that selects this alternative in the union below. The
  // tag is not listed in `fields`, since the union itself writes and reads it.
  static constexpr std::string_view json_tag = "text";
  std::string text;
  JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("text", text);
    v.extra(extra);
  }
};

struct ToolCall {
  static constexpr std::string_view json_tag = "toolCall";
  std::string id;
  std::string name;
  Json arguments;
  JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    // A call without arguments reads as JSON null and is then written as an explicit
    // `"arguments":null`, so the output can hold a key that the input lacked.
    v("arguments", arguments, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};

using KnownBlock = TaggedUnion<"type", TextBlock, ToolCall>;
using Block = KnownOrRaw<KnownBlock>;

// A record without `extra`: unknown keys are ignored and never written.
struct Usage {
  std::optional<double> cost_usd;
  std::optional<std::string> subscription;
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::string> subject;
  template <class V>
  void fields(V& v) {
    v("costUsd", cost_usd, Presence::null_when_absent);
    v("subscription", subscription);
    v("counts", counts, Presence::always, Reading::defaulted);
    // A `subject` of another type reads as absent instead of refusing the record, and being absent
    // it is then left out of the output, so the original value is lost.
    v("subject", subject, Presence::omit_when_absent, Reading::tolerant);
  }
};

TEST(JsonRecord, PresenceRulesAndKeyOrder) {
  Attachment a;
  a.id = "att_1";
  // Only `id` is set. `contentHash`, `preview`, `relation` and `bytes` are left out, each by its
  // own rule, while the two null optionals, the empty `skipped` and the zero score stay visible.
  EXPECT_EQ(encode_json_compact(a), R"({"id":"att_1","mime":null,"fileCount":null,"skipped":[],"score":0.0})");
  EXPECT_EQ(encode_json_pretty(a),
            "{\n  \"id\": \"att_1\",\n  \"mime\": null,\n  \"fileCount\": null,\n  \"skipped\": [],\n"
            "  \"score\": 0.0\n}");

  a.mime = "text/plain";
  a.file_count = 3;
  a.content_hash = "sha256:00";
  a.preview.items.push_back({"a.txt", 5});
  a.relation = Relation::contradicts;
  a.bytes = 7;
  // A whole number in a double keeps its fraction on output, so 2 becomes `2.0` and remains
  // recognisable as a float.
  a.score = 2;
  // "later" is added before "also" and must come out first: extra keys keep insertion order and
  // are not sorted.
  a.extra["later"] = Json::array({1});
  a.extra["also"] = true;
  EXPECT_EQ(encode_json_compact(a),
            R"({"id":"att_1","mime":"text/plain","fileCount":3,"skipped":[],"contentHash":"sha256:00",)"
            R"("preview":[{"path":"a.txt","size":5}],"relation":"contradicts","bytes":7,"score":2.0,)"
            R"("later":[1],"also":true})");
}

TEST(JsonRecord, AllThreeFormsAgree) {
  Attachment a;
  a.id = "x";
  // The size is 2147483648, one more than a signed 32-bit integer can hold, so a narrowing step in
  // any of the forms would change it.
  a.skipped.push_back({"big.bin", 1u << 31});
  // JSON has no NaN, so the score becomes null in the value, and the text written straight from
  // the record has to agree with that.
  a.score = std::nan("");
  a.extra["k"] = Json::object({{"z", 1}, {"a", 2}});
  Json value = to_json_value(a);
  EXPECT_EQ(encode_json_compact(value), encode_json_compact(a));
  EXPECT_EQ(encode_json_pretty(value), encode_json_pretty(a));
  EXPECT_TRUE(value["score"].is_null());
  EXPECT_TRUE(value["skipped"][0]["size"].is_number_unsigned());
}

TEST(JsonRecord, ReadsBackWithUnknownKeysInReadOrder) {
  // The unknown keys surround the declared ones here. On output the declared keys come first in
  // their own order, then `zeta` and `alpha` as they were read, with `b` still ahead of `a` inside
  // the nested object. The absent `score` appears as its default.
  std::string text = R"({"zeta":1,"id":"a","mime":null,"fileCount":2,"alpha":{"b":1,"a":[]},"skipped":[],"relation":"contradicts"})";
  auto a = read_json<Attachment>(text);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->id, "a");
  EXPECT_FALSE(a->mime);
  EXPECT_EQ(a->file_count, 2u);
  EXPECT_EQ(a->relation, Relation::contradicts);
  EXPECT_EQ(encode_json_compact(*a),
            R"({"id":"a","mime":null,"fileCount":2,"skipped":[],"relation":"contradicts","score":0.0,"zeta":1,"alpha":{"b":1,"a":[]}})");
}

TEST(JsonRecord, MissingKeysFollowTheReadingRule) {
  auto a = read_json<Attachment>(R"({"id":"a"})");
  ASSERT_TRUE(a) << a.error().message;  // skipped and score are defaulted, optionals absent
  EXPECT_TRUE(a->skipped.empty());
  EXPECT_EQ(a->relation, Relation::entails);

  auto missing = read_json<Attachment>("{\n  \"mime\": null\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `id` at $ (line 1, column 1)");
}

TEST(JsonRecord, MismatchesNameThePathAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"([])", "expected an object, found an array at $ (line 1, column 1)"},
      {R"({"id":5})", "expected a string, found an integer at $.id (line 1, column 7)"},
      {"{\"id\":\"a\",\n \"skipped\":[{\"path\":\"p\",\"size\":1},{\"path\":\"q\",\"size\":-1}]}",
       "expected an unsigned integer, found an integer at $.skipped[1].size (line 2, column 54)"},
      {R"({"id":"a","skipped":[{"path":"p"}]})", "missing field `size` at $.skipped[0] (line 1, column 22)"},
      {R"({"id":"a","bytes":4294967296})", "integer out of range at $.bytes (line 1, column 19)"},
      {R"({"id":"a","relation":"implies"})", R"(unknown value "implies" at $.relation (line 1, column 22))"},
      {R"({"id":"a","score":"1"})", "expected a number, found a string at $.score (line 1, column 19)"},
      {R"({"id":"a","mime":1.5})", "expected a string, found a float at $.mime (line 1, column 18)"},
  };
  for (const Case& c : cases) {
    auto a = read_json<Attachment>(c.text);
    // The assertion ends the test at the first document that reads, because the next line needs an
    // error to look at.
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().message, c.message);
  }
}

TEST(JsonRecord, LenientListKeepsElementsThatDoNotReadInPlace) {
  // The second and fourth elements are not entries: one has a numeric path, the other is a bare
  // string. They do not refuse the record, and the output must show them at their old places among
  // the two that read.
  std::string text = R"({"id":"a","preview":[{"path":"1","size":1},{"path":2},{"path":"3","size":3},"junk"]})";
  auto a = read_json<Attachment>(text);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->preview.items.size(), 2u);
  EXPECT_EQ(a->preview.items[1].path, "3");
  EXPECT_NE(encode_json_compact(*a).find(R"("preview":[{"path":"1","size":1},{"path":2},{"path":"3","size":3},"junk"])"),
            std::string::npos);

  // Items added or removed later do not lose the kept elements.
  a->preview.items.erase(a->preview.items.begin());
  a->preview.items.push_back({"4", 4});
  // One item was removed and one added, so two items and two kept elements go through the round
  // trip.
  auto again = read_json<Attachment>(encode_json_compact(*a));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->preview, a->preview);
  EXPECT_EQ(again->preview.kept.size(), 2u);

  // The leniency covers the list as a whole too: an object where a list belongs gives an empty
  // preview rather than an error.
  auto not_a_list = read_json<Attachment>(R"({"id":"a","preview":{"path":"1"}})");
  ASSERT_TRUE(not_a_list);
  EXPECT_TRUE(not_a_list->preview.empty());
}

TEST(JsonRecord, TaggedUnionWritesTheTagFirstAndFallsBackToRaw) {
  std::string text = R"([{"text":"hi","type":"text","x":1},)"
                     R"({"type":"toolCall","id":"c1","name":"grep"},)"
                     R"({"type":"image","data":"..."},)"
                     R"({"type":"text","text":7},)"
                     R"({"type":"text","text":"a","type2":null},)"
                     R"(42])";
  auto blocks = read_json<std::vector<Block>>(text);
  ASSERT_TRUE(blocks) << blocks.error().message;
  ASSERT_EQ(blocks->size(), 6u);
  // Two layers are opened here: the outer variant tells a known block from raw JSON, the inner one
  // tells which known type it is. `std::get` throws if the outer layer holds raw JSON, while
  // `std::get_if` gives null for another inner type.
  const auto* text_block = std::get_if<TextBlock>(&std::get<KnownBlock>((*blocks)[0]));
  ASSERT_NE(text_block, nullptr);
  EXPECT_EQ(text_block->text, "hi");
  const auto& call = std::get<ToolCall>(std::get<KnownBlock>((*blocks)[1]));
  EXPECT_TRUE(call.arguments.is_null());
  EXPECT_TRUE(std::holds_alternative<Json>((*blocks)[2]));  // unknown tag
  EXPECT_TRUE(std::holds_alternative<Json>((*blocks)[3]));  // a declared key of the wrong type
  EXPECT_TRUE(std::holds_alternative<Json>((*blocks)[5]));
  // The first block had `text` ahead of `type`, yet is written tag first. Blocks that fell back to
  // raw JSON come out as they were read, including the text block whose `text` is a number.
  EXPECT_EQ(encode_json_compact(*blocks),
            R"([{"type":"text","text":"hi","x":1},{"type":"toolCall","id":"c1","name":"grep","arguments":null},)"
            R"({"type":"image","data":"..."},{"type":"text","text":7},{"type":"text","text":"a","type2":null},42])");
}

TEST(JsonRecord, TaggedUnionErrorsWithoutFallback) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Without the raw fallback each of these is refused. An unsuitable tag is reported at its value,
  // column 9 after `{"type":`, whereas a missing tag or member is reported at the object itself.
  const Case cases[] = {
      {R"({"text":"a"})", "missing field `type` at $ (line 1, column 1)"},
      {R"({"type":1})", "expected a string, found an integer at $.type (line 1, column 9)"},
      {R"({"type":"nope"})", R"(unknown variant "nope" at $.type (line 1, column 9))"},
      {R"({"type":"toolCall","id":"c"})", "missing field `name` at $ (line 1, column 1)"},
  };
  for (const Case& c : cases) {
    auto block = read_json<KnownBlock>(c.text);
    ASSERT_FALSE(block) << c.text;
    EXPECT_EQ(block.error().message, c.message);
  }
}

TEST(JsonRecord, ExtraNeverDuplicatesADeclaredKey) {
  TextBlock block{"hello", {}};
  // Extra can be filled by hand with names the record already uses. Writing drops both the
  // declared key and the union's tag from it, since otherwise the output would repeat a key; only
  // `kept` survives.
  block.extra["text"] = "shadow";
  block.extra["type"] = "shadow";
  block.extra["kept"] = 1;
  EXPECT_EQ(encode_json_compact(KnownBlock(block)), R"({"type":"text","text":"hello","kept":1})");
}

TEST(JsonRecord, RecordsWithoutExtraIgnoreUnknownKeys) {
  // The unknown `other` disappears on output, as this record has nowhere to hold it. The null cost
  // is written back as null, and the counts come out as B, a, b, whatever their order in the text.
  auto usage = read_json<Usage>(R"({"costUsd":null,"counts":{"b":2,"B":1,"a":0},"other":[1],"subject":{"x":1}})");
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_FALSE(usage->cost_usd);
  EXPECT_FALSE(usage->subject);  // tolerant: a value of the wrong type reads as absent
  // Sorted maps come out in byte order: capitals first.
  EXPECT_EQ(encode_json_compact(*usage), R"({"costUsd":null,"counts":{"B":1,"a":0,"b":2}})");

  // An integer is accepted for a double member and is written as `3.0`. The absent `counts` comes
  // out as an empty object because its presence rule is `always`.
  auto with_cost = read_json<Usage>(R"({"costUsd":3,"subscription":"pro"})");
  ASSERT_TRUE(with_cost);
  EXPECT_EQ(encode_json_compact(*with_cost), R"({"costUsd":3.0,"subscription":"pro","counts":{}})");
}

struct Counter {
  // 7 and "none" differ from zero and the empty string, so a reader that cleared a member before
  // failing to read it would be noticed.
  std::uint64_t size = 7;
  bool sent = false;
  std::string created_at = "none";
  template <class V>
  void fields(V& v) {
    v("size", size, Presence::always, Reading::tolerant);
    v("sent", sent, Presence::always, Reading::tolerant);
    v("createdAt", created_at, Presence::always, Reading::tolerant);
  }
};

TEST(JsonRecord, TolerantPlainFieldsKeepTheirDefaultWhenTheValueDoesNotRead) {
  // Each value has the wrong type for its member: a negative number for an unsigned one, a string
  // for a bool, null for a string. The read succeeds all the same and leaves the initial values
  // alone.
  auto bad = read_json<Counter>(R"({"size":-1,"sent":"yes","createdAt":null})");
  ASSERT_TRUE(bad) << bad.error().message;
  EXPECT_EQ(bad->size, 7u);
  EXPECT_FALSE(bad->sent);
  EXPECT_EQ(bad->created_at, "none");
  auto good = read_json<Counter>(R"({"size":3,"sent":true,"createdAt":"t"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size, 3u);
  EXPECT_TRUE(good->sent);
  EXPECT_EQ(good->created_at, "t");
  EXPECT_TRUE(read_json<Counter>("{}"));  // missing keys are not required
}

TEST(JsonRecord, ParseErrorsComeBeforeRecordErrors) {
  // The duplicate is reported at the object that holds both keys, not at the second key.
  auto a = read_json<Attachment>(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, R"(duplicate key "id" at $ (line 1, column 1))");
  // The text has nine characters, so the input ends at column 10. A syntax error carries no `$`
  // path, since there is no finished document to name a place in.
  auto b = read_json<Attachment>(R"({"id":"a")");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "unexpected end of input at line 1, column 10");
}

TEST(JsonRecord, OptionalNullReadsAsAbsentAndIsLeftOut) {
  // Null and a missing key mean the same for this member, so an explicit null is not preserved
  // when the record is written again.
  auto blocks = read_json<Attachment>(R"({"id":"a","contentHash":null})");
  ASSERT_TRUE(blocks);
  EXPECT_FALSE(blocks->content_hash);
  EXPECT_EQ(encode_json_compact(*blocks).find("contentHash"), std::string::npos);
}

// A value whose codec belongs to another module and reads the node its own way.
struct Opaque {
  Json value;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after. It must also come before the first use
// that would instantiate the codec for this type, which `Probe` below leads to.
template <>
struct JsonCodec<Opaque> {
  template <class W>
  static void write(W& w, const Opaque& opaque) { w.value(opaque.value); }
  // Takes the whole node as JSON and never refuses it. The context stays unused, so nothing here
  // reports repeated keys or excess depth inside the value; the surrounding read still has to, as
  // the `opaque` cases below expect.
  static bool read(JsonNode node, Opaque& out, JsonReadContext&) {
    out.value = node.to_json();
    return true;
  }
};

namespace {

struct Tree {
  // A vector may name its element type before that type is complete, which lets the record contain
  // itself. Each generation nests two levels deeper: the array under `c` and the object within it.
  std::vector<Tree> children;
  Json leaf;
  template <class V>
  void fields(V& v) {
    v("c", children, Presence::omit_when_empty, Reading::defaulted);
    v("leaf", leaf, Presence::always, Reading::defaulted);
  }
};

// Every kind of field through which a reader walks a document.
struct Probe {
  std::string id;
  std::vector<Block> blocks;
  std::optional<Usage> usage;  // no `extra`: skips unknown keys
  LenientList<Entry> entries;  // Entry has no `extra` either
  std::map<std::string, Entry> named;
  std::optional<Tree> tree;
  std::optional<Opaque> opaque;
  // When the value here is not a suitable integer, the reader passes over it, yet a repeated key
  // inside that passed-over value must still refuse the document.
  std::int32_t loose = 0;
  Json meta;
  JsonExtra extra;
  template <class V>
  void fields(V& v) {
    v("id", id);
    v("blocks", blocks, Presence::omit_when_empty, Reading::defaulted);
    v("usage", usage);
    v("entries", entries, Presence::omit_when_empty);
    v("named", named, Presence::omit_when_empty);
    v("tree", tree);
    v("opaque", opaque);
    v("loose", loose, Presence::always, Reading::tolerant);
    v("meta", meta, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};

// A record document nesting exactly `depth` levels, the innermost ones under `leaf` after
// `levels` records of a tree.
std::string deep_tree(std::size_t levels, std::size_t depth) {
  std::string text = R"({"id":"a","tree":)";
  for (std::size_t i = 0; i < levels; ++i) text += R"({"c":[)";
  // Counts the levels already open: the outer object, an object and an array for each record
  // level, and the innermost object that holds `leaf`. With 10 levels that is 22, leaving 106
  // arrays to reach a depth of 128.
  const std::size_t open = 1 + 2 * levels + 1;
  // The subtraction is unsigned, so `depth` must be at least `open`; a smaller one would wrap to a
  // huge count. With 63 levels and a depth of 128 the result is exactly 0, and the leaf becomes
  // the number 0.
  const std::size_t arrays = depth - open;
  text += R"({"leaf":)" + (arrays == 0 ? "0" : std::string(arrays, '[') + std::string(arrays, ']')) + "}";
  for (std::size_t i = 0; i < levels; ++i) text += "]}";
  return text + "}";
}

// Records alone nesting 1 + 2 * levels deep, one more with an innermost record.
std::string tree_of_records(std::size_t levels, bool innermost) {
  std::string text = R"({"id":"a","tree":)";
  for (std::size_t i = 0; i < levels; ++i) text += R"({"c":[)";
  // The innermost `{}` adds one level: 63 levels give 1 + 126 + 1 = 128, which still reads, while
  // 64 levels give 129 even without it.
  if (innermost) text += "{}";
  for (std::size_t i = 0; i < levels; ++i) text += "]}";
  return text + "}";
}

// Placed directly under a key of the outer object, these arrays sit one level down, so 127 of them
// reach the permitted 128 and 128 of them exceed it.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `last` is spliced in as raw text before the closing brace, so it must be empty or start with a
// comma. With "k" names counted from 0, 20 keys run from k0 to k19, and a further `"k3":0` repeats
// one of them.
std::string many_keys(std::size_t count, const std::string& last) {
  std::string text = R"({"id":"a")";
  for (std::size_t i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  return text + last + "}";
}

// The record reader checks repeated keys and depth as it walks, running the document's whole
// check only for what it did not walk itself; whatever the document, it must answer what a read
// from a document checked first answers: the same record, or the same refusal at the same place.
TEST(JsonRecord, CheckingWhileReadingAnswersAsCheckingFirst) {
  struct Case {
    std::string text;
    std::string refusal;  // part of the message; empty when the record reads
  };
  // Where an expected text ends in `at $ ` or `at $.meta `, the trailing space pins the end of the
  // path, so a longer path would not match. Order matters between refusals as well: a key repeated
  // in an object is reported ahead of excess depth inside one of its members, but excess depth in
  // an earlier member is reported ahead of a repeat inside a later one.
  const Case cases[] = {
      // Repeats in declared keys, in kept unknown keys, in raw JSON, in skipped members.
      {R"({"id":"a","blocks":[],"id":"b"})", R"(duplicate key "id" at $ )"},
      {R"({"id":"a","x":1,"y":{"x":2},"x":3})", R"(duplicate key "x" at $ )"},
      {many_keys(20, R"(,"k3":0)"), R"(duplicate key "k3" at $ )"},
      {many_keys(40, R"(,"k39":0)"), R"(duplicate key "k39" at $ )"},
      {R"({"id":"a","meta":{"p":{"q":1,"r":[],"q":2}}})", R"(duplicate key "q" at $.meta.p )"},
      {R"({"id":"a","usage":{"other":{"z":1,"z":2}}})", R"(duplicate key "z" at $.usage.other )"},
      {R"({"id":"a","usage":{"o":1,"costUsd":1,"o":[2]}})", R"(duplicate key "o" at $.usage )"},
      {R"({"id":"a","usage":{"counts":{"n":1,"n":2}}})", R"(duplicate key "n" at $.usage.counts )"},
      {R"({"id":"a","usage":{"subject":{"s":1,"s":2}}})", R"(duplicate key "s" at $.usage.subject )"},
      {R"({"id":"a","usage":{"subject":"t","subject":"u"}})", R"(duplicate key "subject" at $.usage )"},
      // Tagged unions: the tag, the members, a block kept raw, a tool call's arguments.
      {R"({"id":"a","blocks":[{"type":"text","text":"t","type":"text"}]})", R"(duplicate key "type" at $.blocks[0] )"},
      {R"({"id":"a","blocks":[{"type":"text","text":"t","e":1,"e":2}]})", R"(duplicate key "e" at $.blocks[0] )"},
      {R"({"id":"a","blocks":[{"type":"image","d":{"k":1,"k":1}}]})", R"(duplicate key "k" at $.blocks[0].d )"},
      {R"({"id":"a","blocks":[{"type":"text","text":5,"d":{"k":1,"k":1}}]})", R"(duplicate key "k" at $.blocks[0].d )"},
      {R"({"id":"a","blocks":[{"type":"toolCall","id":"c","name":"n","arguments":{"a":1,"a":2}}]})",
       R"(duplicate key "a" at $.blocks[0].arguments )"},
      // Maps, lenient lists (an element kept raw, a value that is no list), tolerant fields, a
      // codec of another module, nested records.
      {R"({"id":"a","named":{"a":{"path":"p","size":1},"a":{"path":"q","size":2}}})", R"(duplicate key "a" at $.named )"},
      {R"({"id":"a","entries":[{"path":"p","size":1},{"path":1,"x":{"y":1,"y":2}}]})",
       R"(duplicate key "y" at $.entries[1].x )"},
      {R"({"id":"a","entries":[{"path":"p","size":1,"w":[{"v":1,"v":1}]}]})", R"(duplicate key "v" at $.entries[0].w[0] )"},
      {R"({"id":"a","entries":{"m":1,"m":2}})", R"(duplicate key "m" at $.entries )"},
      {R"({"id":"a","loose":{"a":1,"a":1}})", R"(duplicate key "a" at $.loose )"},
      {R"({"id":"a","opaque":{"o":1,"o":2}})", R"(duplicate key "o" at $.opaque )"},
      {R"({"id":"a","opaque":{},"meta":{"m":1,"m":2}})", R"(duplicate key "m" at $.meta )"},
      {R"({"id":"a","opaque":{},"blocks":[{"type":"text","text":"t","text":"u"}]})", R"(duplicate key "text" at $.blocks[0] )"},
      {R"({"id":"a","tree":{"c":[{"c":[],"c":[]}]}})", R"(duplicate key "c" at $.tree.c[0] )"},
      {R"({"id":"a","tree":{"c":[{"leaf":{"c":1,"c":2}}]}})", R"(duplicate key "c" at $.tree.c[0].leaf )"},
      // Which refusal wins: the text's syntax, then its structure, then the record.
      {R"({"id":5,"x":1,"x":2})", R"(duplicate key "x" at $ )"},
      {R"({"x":1,"x":2,"id":5})", R"(duplicate key "x" at $ )"},
      {R"({"x":1,"x":2})", R"(duplicate key "x" at $ )"},
      {R"({"id":"a","blocks":[{"type":"text"}],"meta":{"m":1,"m":2}})", R"(duplicate key "m" at $.meta )"},
      {R"({"id":"a","x":1,"x":2,)", "line 1"},
      {R"({"id":5})", "expected a string, found an integer at $.id (line 1, column 7)"},
      {R"({"blocks":[]})", "missing field `id` at $"},
      {R"({"id":"a","named":{"a":{"path":"p","size":1},"b":{"path":1}}})", "expected a string, found an integer at $.named.b.path"},
      {R"({"id":"a","named":{"b":{"path":1}},"x":1,"x":2})", R"(duplicate key "x" at $ )"},
      // Depth 127, 128 and 129, through raw JSON and through records.
      {R"({"id":"a","meta":)" + nested_arrays(126) + "}", ""},
      {R"({"id":"a","meta":)" + nested_arrays(127) + "}", ""},
      {R"({"id":"a","meta":)" + nested_arrays(128) + "}", "nesting deeper than 128 levels"},
      {deep_tree(10, 127), ""},
      {deep_tree(10, 128), ""},
      {deep_tree(10, 129), "nesting deeper than 128 levels"},
      {tree_of_records(63, true), ""},
      {tree_of_records(64, false), "nesting deeper than 128 levels"},
      {tree_of_records(64, true), "nesting deeper than 128 levels"},
      {deep_tree(63, 128), ""},
      {deep_tree(63, 129), "nesting deeper than 128 levels"},
      {R"({"id":"a","usage":{"o":)" + nested_arrays(126) + "}}", ""},
      {R"({"id":"a","usage":{"o":)" + nested_arrays(127) + "}}", "nesting deeper than 128 levels"},
      {R"({"id":"a","entries":[)" + nested_arrays(126) + "]}", ""},
      {R"({"id":"a","entries":[)" + nested_arrays(127) + "]}", "nesting deeper than 128 levels"},
      {R"({"id":"a","opaque":)" + nested_arrays(128) + "}", "nesting deeper than 128 levels"},
      {R"({"id":"a","opaque":[],"meta":)" + nested_arrays(128) + "}", "nesting deeper than 128 levels"},
      {R"({"id":"a","x":)" + nested_arrays(128) + R"(,"x":1})", R"(duplicate key "x" at $ )"},
      {R"({"id":"a","x":)" + nested_arrays(128) + R"(,"meta":{"y":1,"y":2}})", "nesting deeper than 128 levels"},
      // Sound: the same key in sibling and nested objects, many distinct keys, large objects.
      {R"({"id":"a","x":{"id":1,"x":2},"blocks":[{"type":"text","text":"t","x":1},{"type":"text","text":"u","x":1}]})", ""},
      {R"({"id":"a","usage":{"o":{"o":1},"p":{"o":2}},"named":{"a":{"path":"a","size":1},"b":{"path":"a","size":2}}})", ""},
      {many_keys(16, ""), ""},
      {many_keys(17, ""), ""},
      {many_keys(40, R"(,"meta":)" + many_keys(30, "")), ""},
  };
  for (const Case& c : cases) {
    // Names the failing document in the test output, cut to 200 characters because some of these
    // texts are long.
    SCOPED_TRACE(c.text.substr(0, 200));
    // This is the reference answer: the document is parsed on its own first, and only then read as
    // a record.
    auto checked_first = read_json_document<Probe>(JsonDocument::parse(c.text));
    // Both ways of reading directly from text have to match the reference. The braced list
    // requires the two calls to return the same type.
    for (auto folded : {read_json<Probe>(c.text), read_json_owned<Probe>(c.text)}) {
      // `Probe` defines no equality, so the helper is given the compact encoding as a way to turn
      // a record into text.
      testing::expect_answers_as_checked_first(folded, checked_first, c.refusal,
                                               [](const Probe& probe) { return encode_json_compact(probe); });
    }
  }
}

}  // namespace
}  // namespace corvanel::base
