/*
 * Erases one chat's points in place; forget_line_provenance notices a change by the shrunken size.
 */
#include "store/graph/provenance.h"

namespace corvanel::store::graph {

void remove_chat_provenance(std::vector<ProvenancePoint>& points, std::string_view chat_id) {
  std::erase_if(points, [&](const ProvenancePoint& point) { return point.chat_id == chat_id; });
}

}  // namespace corvanel::store::graph
