#include "store/graph/render_settings.h"

#include <cmath>

namespace corvanel::store::graph {
namespace {

Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

Json serialize_regions(const Regions& regions) {
  Json out = Json::object();
  out["dilation"] = number(regions.dilation);
  out["blur"] = number(regions.blur);
  out["bitmap"] = regions.bitmap;
  out["edgeAlpha"] = number(regions.edge_alpha);
  out["enabled"] = regions.enabled;
  return out;
}

Json serialize_physics(const Physics& physics) {
  Json out = Json::object();
  out["chargeStrength"] = number(physics.charge_strength);
  out["linkStrength"] = number(physics.link_strength);
  out["linkDistance"] = number(physics.link_distance);
  out["gravity"] = number(physics.gravity);
  out["clusterPull"] = number(physics.cluster_pull);
  out["velocityDecay"] = number(physics.velocity_decay);
  out["depthMode"] = physics.depth_mode;
  out["depthStrength"] = number(physics.depth_strength);
  out["depthSpacing"] = number(physics.depth_spacing);
  out["depthBaseRadius"] = number(physics.depth_base_radius);
  return out;
}

Json serialize_render_settings(const RenderSettings& settings) {
  Json out = Json::object();
  out["units"] = settings.units;
  out["layoutRev"] = settings.layout_rev;
  out["nodeSize"] = number(settings.node_size);
  out["edgeWidth"] = number(settings.edge_width);
  out["arrowLength"] = number(settings.arrow_length);
  out["labelZoom"] = number(settings.label_zoom);
  out["labelSize"] = number(settings.label_size);
  out["clusterLabels"] = settings.cluster_labels;
  out["clusterLabelSize"] = number(settings.cluster_label_size);
  out["regions"] = serialize_regions(settings.regions);
  out["physics"] = serialize_physics(settings.physics);
  return out;
}

}  // namespace corvanel::store::graph
