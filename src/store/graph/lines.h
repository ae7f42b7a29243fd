#pragma once
// The line records of the graph folder's JSON-lines files, and format.json's stamp:
//   nodes.jsonl     NodeLine        one proposition
//   chains.jsonl    ChainLine       premises that lead to a conclusion
//   sessions.jsonl  CheckpointRow   a chat with the time of a fold
//   coverage.jsonl  CoverageRow     one chat message whose prose is in the map
//   format.json     FormatStamp     {"version"}
// Line records are written compactly, known keys first in the order of their fields, then the
// keys this build does not know (kept in `extra`). List fields are always written; optional
// fields only when present. `discipline`, `topic` and `attribution` never refuse a line: a
// value that does not fit reads as absent, but for a discipline text that is not a key of the
// discipline table: it is kept as stored (written back so, and told from a key by the fold).
#include "base/json_record.h"
#include "store/graph/map_points.h"
#include "store/store_error.h"
#include "store/subject.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::graph {

// entails is the default and is written by leaving the key out.
enum class ChainRelation : std::uint8_t { entails = 0, supports = 1, contradicts = 2, responds_to = 3 };

std::string_view chain_relation_name(ChainRelation relation);  // "entails", ..., "respondsTo"

// A short label: trimmed, at most 80 characters, trimmed at the end again; none when empty.
std::optional<std::string> clip_label_text(std::string_view text);

struct NodeLine {
  std::string id{};  // "prop_…"
  std::string name{};
  std::string statement{};
  std::vector<std::string> aliases{};
  std::optional<std::string> created_at{};
  std::vector<ProvenancePoint> provenance{};
  std::optional<std::string> discipline{};  // a key trimmed, or an unknown text as stored
  base::JsonExtra extra{};

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("name", name, Presence::always, Reading::required);
    v("statement", statement, Presence::always, Reading::required);
    v("aliases", aliases, Presence::always, Reading::defaulted);
    v("createdAt", created_at);
    v("provenance", provenance, Presence::always, Reading::defaulted);
    v("discipline", discipline, Presence::omit_when_absent, Reading::tolerant);
    v.extra(extra);
  }
};

struct ChainLine {
  std::string id{};  // "arg_…"
  std::vector<std::string> premises{};
  std::string conclusion{};
  std::vector<ProvenancePoint> provenance{};
  std::optional<std::string> created_at{};
  std::optional<std::string> topic{};
  ChainRelation relation = ChainRelation::entails;
  std::optional<std::string> attribution{};
  base::JsonExtra extra{};

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("premises", premises, Presence::always, Reading::required);
    v("conclusion", conclusion, Presence::always, Reading::required);
    v("provenance", provenance, Presence::always, Reading::defaulted);
    v("createdAt", created_at);
    v("topic", topic, Presence::omit_when_absent, Reading::tolerant);
    v("relation", relation, Presence::omit_when_default, Reading::defaulted);
    v("attribution", attribution, Presence::omit_when_absent, Reading::tolerant);
    v.extra(extra);
  }
};

struct CheckpointRow {
  std::string chat_id{};
  std::string folded_at{};
  base::JsonExtra extra{};

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("chatId", chat_id, Presence::always, Reading::required);
    v("foldedAt", folded_at, Presence::always, Reading::required);
    v.extra(extra);
  }
};

struct CoverageRow {
  std::string chat_id{};
  std::string fp{};  // SHA-256 of the message id and its prose pieces, 64 lower-case hex digits
  std::uint64_t tokens = 0;
  std::string folded_at{};
  base::JsonExtra extra{};

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("chatId", chat_id, Presence::always, Reading::required);
    v("fp", fp, Presence::always, Reading::required);
    v("tokens", tokens, Presence::always, Reading::defaulted);
    v("foldedAt", folded_at, Presence::always, Reading::required);
    v.extra(extra);
  }
};

// format.json. Unknown keys are dropped; the positional form [version] is read as well.
struct FormatStamp {
  std::uint32_t version = 0;

  template <class V>
  void fields(V& v) {
    v("version", version, base::Presence::always, base::Reading::required);
  }
};

// One line (or format.json's text) to its record; a Corrupt error (no path) whose reason says
// why it was refused.
template <class T>
[[nodiscard]] std::expected<T, StoreError> parse_json_line(std::string_view text) {
  auto record = base::read_json<T>(text);
  if (!record) return std::unexpected(StoreError::corrupt({}, std::move(record.error().message)));
  return std::move(*record);
}

// Appends the record's compact JSON text (no line feed).
void serialize_node_line(const NodeLine& line, std::string& out);
void serialize_chain_line(const ChainLine& line, std::string& out);
void serialize_checkpoint_row(const CheckpointRow& row, std::string& out);
void serialize_coverage_row(const CoverageRow& row, std::string& out);

}  // namespace corvanel::store::graph

namespace corvanel::base {

// Names the record when the line is not an object; settles the lenient fields after the walk.
template <>
struct JsonCodec<store::graph::NodeLine> : RecordWalkWriter<store::graph::NodeLine> {
  static bool read(JsonNode node, store::graph::NodeLine& out, JsonReadContext& cx);
};

template <>
struct JsonCodec<store::graph::ChainLine> : RecordWalkWriter<store::graph::ChainLine> {
  static bool read(JsonNode node, store::graph::ChainLine& out, JsonReadContext& cx);
};

template <>
struct JsonCodec<store::graph::CheckpointRow> : RecordWalkWriter<store::graph::CheckpointRow> {
  static bool read(JsonNode node, store::graph::CheckpointRow& out, JsonReadContext& cx);
};

template <>
struct JsonCodec<store::graph::CoverageRow> : RecordWalkWriter<store::graph::CoverageRow> {
  static bool read(JsonNode node, store::graph::CoverageRow& out, JsonReadContext& cx);
};

template <>
struct JsonCodec<store::graph::FormatStamp> : RecordWalkWriter<store::graph::FormatStamp> {
  static bool read(JsonNode node, store::graph::FormatStamp& out, JsonReadContext& cx);
};

// Missing or null: entails. Any other value than the four names refuses the line with
// "unknown chain relation `<text>`" (a text) or "unknown chain relation <JSON>" (other values).
template <>
struct JsonCodec<store::graph::ChainRelation> {
  template <class W>
  static void write(W& w, store::graph::ChainRelation relation) {
    w.string(store::graph::chain_relation_name(relation));
  }
  static bool read(JsonNode node, store::graph::ChainRelation& out, JsonReadContext& cx);
};

}  // namespace corvanel::base
