#include "store/graph/map_points.h"

#include <cmath>

namespace corvanel::store::graph {
namespace {

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

Json provenance_point_to_json_value(const ProvenancePoint& point) {
  Json out = Json::object();
  out["chatId"] = point.chat_id;
  out["messageId"] = point.message_id;
  return out;
}

Json position_to_json_value(const Position& position) {
  Json out = Json::object();
  out["x"] = finite_or_null(position.x);
  out["y"] = finite_or_null(position.y);
  return out;
}

}  // namespace corvanel::store::graph
