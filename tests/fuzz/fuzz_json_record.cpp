// The record field walk on any bytes, through a record that uses every kind of field the stored
// records use. A record that reads must write back to a text that reads to the same record: the
// compact and pretty texts of the record read back are those of the first, and the in-memory
// value is what the compact text parses to.
#include "base/json_record.h"
#include "fuzz/fuzz_check.h"

#include <array>
#include <map>

using namespace corvanel;
using namespace corvanel::base;

namespace {

enum class Relation { entails, contradicts, refines };
constexpr std::array<std::pair<Relation, std::string_view>, 3> json_enum_names(Relation) {
  return {{{Relation::entails, "entails"}, {Relation::contradicts, "contradicts"}, {Relation::refines, "refines"}}};
}

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("size", size);
  }
};

struct TextBlock {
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
    v("arguments", arguments, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};

using Block = KnownOrRaw<TaggedUnion<"type", TextBlock, ToolCall>>;

struct Record {
  std::string id;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> file_count;
  std::vector<Entry> skipped;
  LenientList<Entry> preview;
  Relation relation = Relation::entails;
  std::uint32_t bytes = 0;
  std::int64_t offset = 0;
  std::uint16_t port = 0;
  double score = 0;
  bool pinned = false;
  std::optional<double> cost;
  std::map<std::string, std::uint64_t> counts;
  std::vector<Block> blocks;
  std::optional<std::string> subject;
  std::int32_t tolerant_number = 0;
  Json meta;
  JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("mime", mime, Presence::null_when_absent);
    v("fileCount", file_count, Presence::null_when_absent);
    v("skipped", skipped, Presence::always, Reading::defaulted);
    v("preview", preview, Presence::omit_when_empty);
    v("relation", relation, Presence::omit_when_default);
    v("bytes", bytes, Presence::omit_when_default);
    v("offset", offset, Presence::always, Reading::defaulted);
    v("port", port, Presence::omit_when_default);
    v("score", score, Presence::always, Reading::defaulted);
    v("pinned", pinned, Presence::always, Reading::defaulted);
    v("cost", cost);
    v("counts", counts, Presence::omit_when_empty);
    v("blocks", blocks, Presence::always, Reading::defaulted);
    v("subject", subject, Presence::omit_when_absent, Reading::tolerant);
    v("tolerant", tolerant_number, Presence::always, Reading::tolerant);
    v("meta", meta, Presence::always, Reading::defaulted);
    v.extra(extra);
  }
};

template <class T>
void check_round_trip(std::string_view text) {
  auto record = read_json<T>(text);
  // read_json checks the document's keys and depth as it walks the record; reading from a
  // document checked as a whole first must give the same record or the same refusal.
  auto from_checked = read_json_document<T>(JsonDocument::parse(text));
  FUZZ_REQUIRE(record.has_value() == from_checked.has_value());
  if (!record) {
    FUZZ_REQUIRE(!record.error().message.empty());
    FUZZ_REQUIRE(record.error().message == from_checked.error().message);
    return;
  }
  FUZZ_REQUIRE(encode_json_compact(*record) == encode_json_compact(*from_checked));
  std::string compact = encode_json_compact(*record);
  std::string pretty = encode_json_pretty(*record);
  auto back = read_json<T>(compact);
  FUZZ_REQUIRE(back.has_value());
  FUZZ_REQUIRE(encode_json_compact(*back) == compact);
  FUZZ_REQUIRE(encode_json_pretty(*back) == pretty);
  auto pretty_back = read_json<T>(pretty);
  FUZZ_REQUIRE(pretty_back.has_value());
  FUZZ_REQUIRE(encode_json_compact(*pretty_back) == compact);
  auto parsed = parse_json(compact);
  FUZZ_REQUIRE(parsed.has_value());
  FUZZ_REQUIRE(to_json_value(*record) == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_round_trip<Record>(text);
  check_round_trip<std::vector<Block>>(text);
  check_round_trip<std::map<std::string, LenientList<Entry>>>(text);
  return 0;
}
