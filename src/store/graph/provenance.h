#pragma once
// Forgetting a chat in the knowledge map: the provenance points of one chat are dropped from a
// node's or chain's list.
#include "store/graph/map_points.h"

#include <string_view>
#include <vector>

namespace corvanel::store::graph {

// Removes every point whose chat id equals `chat_id` (bytes compared); the others keep their
// order.
void remove_chat_provenance(std::vector<ProvenancePoint>& points, std::string_view chat_id);

}  // namespace corvanel::store::graph
