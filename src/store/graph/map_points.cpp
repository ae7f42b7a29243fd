/*
 * Converts provenance points and positions to JSON values, and reads a provenance point from
 * either an object or an array, whose elements are matched to fields by place.
 */
#include "store/graph/map_points.h"

namespace corvanel::store::graph {

Json provenance_point_to_json_value(const ProvenancePoint& point) { return base::to_json_value(point); }
Json position_to_json_value(const Position& position) { return base::to_json_value(position); }

}  // namespace corvanel::store::graph

namespace corvanel::base {

bool JsonCodec<store::graph::ProvenancePoint>::read(JsonNode node, store::graph::ProvenancePoint& out,
                                                    JsonReadContext& cx) {
  if (node.kind() == JsonNode::Kind::object) return detail::read_members(node, out, cx);
  if (node.kind() != JsonNode::Kind::array) return cx.expected("struct ProvenancePoint", node);
  std::size_t index = 0;
  for (JsonNode element : node.elements()) {
    // Elements past the second have no field and are only counted, so the error below can give the
    // full length: four elements report 4.
    std::string* field = index == 0 ? &out.chat_id : index == 1 ? &out.message_id : nullptr;
    if (field && !JsonCodec<std::string>::read(element, *field, cx)) {
      cx.add_index(index);
      return false;
    }
    ++index;
  }
  // One element passes both checks and leaves message_id untouched.
  if (index == 0) return cx.fail("invalid length 0, expected struct ProvenancePoint with 2 elements");
  if (index > 2) return cx.fail("invalid length " + std::to_string(index) + ", expected fewer elements in array");
  return true;
}

}  // namespace corvanel::base
