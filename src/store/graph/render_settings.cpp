#include "store/graph/render_settings.h"

#include "base/json_record.h"

namespace corvanel::store::graph {

Json serialize_regions(const Regions& regions) { return base::to_json_value(regions); }
Json serialize_physics(const Physics& physics) { return base::to_json_value(physics); }
Json serialize_render_settings(const RenderSettings& settings) { return base::to_json_value(settings); }

}  // namespace corvanel::store::graph
