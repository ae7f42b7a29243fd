#pragma once
// Two small records of the knowledge map that the API serves: where a proposition came from
// and where the map view draws a node.
#include "base/json.h"

#include <string>

namespace corvanel::store::graph {

struct ProvenancePoint {
  std::string chat_id;
  std::string message_id;

  template <class V>
  void fields(V& v) {
    v("chatId", chat_id);
    v("messageId", message_id);
  }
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

// {"chatId", "messageId"}.
Json provenance_point_to_json_value(const ProvenancePoint& point);
// {"x", "y"}; a coordinate that is not finite is written as null.
Json position_to_json_value(const Position& position);

}  // namespace corvanel::store::graph
