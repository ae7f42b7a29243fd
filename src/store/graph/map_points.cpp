#include "store/graph/map_points.h"

#include "base/json_record.h"

namespace corvanel::store::graph {

Json provenance_point_to_json_value(const ProvenancePoint& point) { return base::to_json_value(point); }
Json position_to_json_value(const Position& position) { return base::to_json_value(position); }

}  // namespace corvanel::store::graph
