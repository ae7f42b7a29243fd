#pragma once
// The knowledge-map view's drawing settings, stored as render-settings.json in the graph folder
// and served under "settings". Every field is always present and always written, in the order
// of the struct; the records keep no unknown keys. Defaults and clamps belong to the reader.
#include "base/json.h"
#include "store/store_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanel::store::graph {

struct Regions {
  double dilation = 0;
  double blur = 0;
  std::uint32_t bitmap = 0;
  double edge_alpha = 0;
  bool enabled = false;

  template <class V>
  void fields(V& v) {
    v("dilation", dilation);
    v("blur", blur);
    v("bitmap", bitmap);
    v("edgeAlpha", edge_alpha);
    v("enabled", enabled);
  }
};

struct Physics {
  double charge_strength = 0;
  double link_strength = 0;
  double link_distance = 0;
  double gravity = 0;
  double cluster_pull = 0;
  double velocity_decay = 0;
  std::string depth_mode;
  double depth_strength = 0;
  double depth_spacing = 0;
  double depth_base_radius = 0;

  template <class V>
  void fields(V& v) {
    v("chargeStrength", charge_strength);
    v("linkStrength", link_strength);
    v("linkDistance", link_distance);
    v("gravity", gravity);
    v("clusterPull", cluster_pull);
    v("velocityDecay", velocity_decay);
    v("depthMode", depth_mode);
    v("depthStrength", depth_strength);
    v("depthSpacing", depth_spacing);
    v("depthBaseRadius", depth_base_radius);
  }
};

struct RenderSettings {
  std::string units;
  std::uint32_t layout_rev = 0;
  double node_size = 0;
  double edge_width = 0;
  double arrow_length = 0;
  double label_zoom = 0;
  double label_size = 0;
  bool cluster_labels = false;
  double cluster_label_size = 0;
  Regions regions;
  Physics physics;

  template <class V>
  void fields(V& v) {
    v("units", units);
    v("layoutRev", layout_rev);
    v("nodeSize", node_size);
    v("edgeWidth", edge_width);
    v("arrowLength", arrow_length);
    v("labelZoom", label_zoom);
    v("labelSize", label_size);
    v("clusterLabels", cluster_labels);
    v("clusterLabelSize", cluster_label_size);
    v("regions", regions);
    v("physics", physics);
  }
};

// Numbers that are not finite are written as null.
Json serialize_render_settings(const RenderSettings& settings);
Json serialize_regions(const Regions& regions);
Json serialize_physics(const Physics& physics);

// Every default: screen units, layout revision 2, node size 2, ...
RenderSettings default_render_settings();
// Never fails: sizes snap to their allowed values (honoured only in "screen" units), forces
// are clamped, depth settings are honoured only from layout revision 2, anything missing or
// of the wrong type takes its default. The result is always screen units, revision 2.
RenderSettings normalize_render_settings(const Json& value);
// None when the file is missing or not JSON (logged); else the normalised record.
std::optional<RenderSettings> read_render_settings(const std::filesystem::path& path);
// Normalises, writes pretty JSON and a line feed atomically, and gives what was written.
[[nodiscard]] std::expected<RenderSettings, StoreError> write_render_settings(const std::filesystem::path& path,
                                                                              const Json& value);

}  // namespace corvanel::store::graph
