#pragma once
// Small records of the knowledge map: where a proposition came from (a provenance point), where
// the map view draws a node, and positions.json, the map view's saved layout.
#include "base/json_record.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::graph {

// Keeps no unknown keys: they are read past and dropped. Also read from the older positional
// form [chatId, messageId?]; a missing messageId reads as "".
struct ProvenancePoint {
  std::string chat_id;
  std::string message_id;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("chatId", chat_id, Presence::always, Reading::required);
    v("messageId", message_id, Presence::always, Reading::defaulted);
  }
  bool operator==(const ProvenancePoint&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;

  template <class V>
  void fields(V& v) {
    v("x", x);
    v("y", y);
  }
};

// The layout the positions route saves places for; other layouts count as no stored places.
inline constexpr std::string_view kRadialLayout = "radial-depth-1";

// positions.json: node and chain ids to positions (kept sorted by id), the layout's name and
// the time of the last save; other keys are kept and written back.
struct PositionsDoc {
  std::map<std::string, Position> positions;
  std::optional<std::string> layout;
  std::optional<std::string> updated_at;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("positions", positions, Presence::always, Reading::defaulted);
    v("layout", layout);
    v("updatedAt", updated_at);
    v.extra(extra);
  }
};

// {"chatId", "messageId"}.
Json provenance_point_to_json_value(const ProvenancePoint& point);
// {"x", "y"}; a coordinate that is not finite is written as null.
Json position_to_json_value(const Position& position);

}  // namespace corvanel::store::graph

namespace corvanel::base {

template <>
struct JsonCodec<store::graph::ProvenancePoint> : RecordWalkWriter<store::graph::ProvenancePoint> {
  static bool read(JsonNode node, store::graph::ProvenancePoint& out, JsonReadContext& cx);
};

}  // namespace corvanel::base
