/*
 * Turns graph records into compact JSON text and reads them back, settling a few optional fields
 * on the way in. Writing goes through one template that hands the record to its JsonCodec. Reading
 * a line record first demands a JSON object, then fills the members, and only when that succeeds
 * are labels trimmed, clipped or normalized. Relation names sit in one table used in both
 * directions.
 */
#include "store/graph/lines.h"

#include "base/unicode.h"

#include <algorithm>

namespace corvanel::store::graph {
namespace {

// A name's position is the numeric value of its ChainRelation, for writing and for reading;
// reordering one without the other would change what stored lines mean.
constexpr std::array<std::string_view, 4> kRelationNames = {"entails", "supports", "contradicts", "respondsTo"};

template <class T>
void append_compact(const T& record, std::string& out) {
  base::JsonTextWriter w(out, base::JsonLayout::compact);
  base::JsonCodec<T>::write(w, record);
}

}  // namespace

std::string_view chain_relation_name(ChainRelation relation) {
  // The remainder keeps a value outside the enum within the table: 5 gives index 1, "supports".
  return kRelationNames[static_cast<std::size_t>(relation) % kRelationNames.size()];
}

std::optional<std::string> clip_label_text(std::string_view text) {
  // Trimming first keeps leading space from using up the 80; the cut may then fall right after a
  // space, so 79 letters, a space and more text end as the 79 letters.
  std::string_view clipped = base::trim_end(base::truncate_scalars(base::trim(text), 80));
  if (clipped.empty()) return std::nullopt;
  return std::string(clipped);
}

void serialize_node_line(const NodeLine& line, std::string& out) { append_compact(line, out); }
void serialize_chain_line(const ChainLine& line, std::string& out) { append_compact(line, out); }
void serialize_checkpoint_row(const CheckpointRow& row, std::string& out) { append_compact(row, out); }
void serialize_coverage_row(const CoverageRow& row, std::string& out) { append_compact(row, out); }

}  // namespace corvanel::store::graph

namespace corvanel::base {

using store::graph::ChainRelation;

namespace {

template <class Record>
bool read_record(JsonNode node, Record& out, JsonReadContext& cx, std::string_view name) {
  if (node.kind() != JsonNode::Kind::object) return cx.expected(name, node);
  return detail::read_members(node, out, cx);
}

}  // namespace

bool JsonCodec<store::graph::NodeLine>::read(JsonNode node, store::graph::NodeLine& out, JsonReadContext& cx) {
  if (!read_record(node, out, cx, "struct NodeLine")) return false;
  // A key is kept trimmed; a text the table does not know stays as stored, so that it is not
  // taken for a missing key.
  if (out.discipline) {
    if (auto key = store::normalize_discipline(*out.discipline)) out.discipline = std::move(key);
  }
  return true;
}

bool JsonCodec<store::graph::ChainLine>::read(JsonNode node, store::graph::ChainLine& out, JsonReadContext& cx) {
  if (!read_record(node, out, cx, "struct ChainLine")) return false;
  if (out.topic) {
    std::string_view trimmed = base::trim(*out.topic);
    // The trimmed view points into out.topic itself, so its text is copied to a temporary before
    // the assignment replaces it.
    out.topic = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  if (out.attribution) out.attribution = store::graph::clip_label_text(*out.attribution);
  return true;
}

bool JsonCodec<store::graph::CheckpointRow>::read(JsonNode node, store::graph::CheckpointRow& out,
                                                  JsonReadContext& cx) {
  return read_record(node, out, cx, "struct CheckpointRow");
}

bool JsonCodec<store::graph::CoverageRow>::read(JsonNode node, store::graph::CoverageRow& out, JsonReadContext& cx) {
  return read_record(node, out, cx, "struct CoverageRow");
}

bool JsonCodec<store::graph::FormatStamp>::read(JsonNode node, store::graph::FormatStamp& out, JsonReadContext& cx) {
  return read_object_or_elements(node, out, cx, "struct FormatStamp");
}

bool JsonCodec<ChainRelation>::read(JsonNode node, ChainRelation& out, JsonReadContext& cx) {
  if (node.is_null()) {
    out = ChainRelation::entails;
    return true;
  }
  if (node.kind() != JsonNode::Kind::string)
    return cx.fail("unknown chain relation " + encode_json_compact(node.to_json()));
  std::string_view text = node.get_string();
  for (std::size_t i = 0; i < store::graph::kRelationNames.size(); ++i) {
    // The match is exact, case included: "contradicts" is found at index 2, while "Contradicts" is
    // refused.
    if (store::graph::kRelationNames[i] == text) {
      out = static_cast<ChainRelation>(i);
      return true;
    }
  }
  return cx.fail("unknown chain relation `" + std::string(text) + "`");
}

}  // namespace corvanel::base
