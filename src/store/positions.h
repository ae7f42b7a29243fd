#pragma once
// The knowledge map's hand-placed node positions: graph/positions.json, pretty JSON.
//   {"positions": {"<node id>": {"x": 1.5, "y": -2}}, "layout"?, "updatedAt"?, kept keys...}
// Positions are written in byte order of the node ids; a Position keeps no unknown keys.
#include "base/json_record.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvanel::store {

// The layout the positions route saves places for; other layouts count as no stored places.
inline constexpr std::string_view kRadialLayout = "radial-depth-1";

struct Position {
  double x = 0;
  double y = 0;

  template <class V>
  void fields(V& v) {
    v("x", x);
    v("y", y);
  }
};

struct PositionsDoc {
  std::map<std::string, Position> positions;
  std::optional<std::string> layout;
  std::optional<std::string> updated_at;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("positions", positions, base::Presence::always, base::Reading::defaulted);
    v("layout", layout);
    v("updatedAt", updated_at);
    v.extra(extra);
  }
};

std::filesystem::path positions_json_path(const std::filesystem::path& data_dir);  // graph/positions.json

}  // namespace corvanel::store
