/*
 * Turns untrusted JSON into complete render settings and moves them to and from disk. Reading and
 * writing both pass through normalize_render_settings, which starts from the defaults and replaces
 * a field only when the input holds a usable value of the right type. Numbers are then snapped to
 * a list of steps or clamped to a range, so bad input falls back field by field and is not
 * reported as an error.
 */
#include "store/graph/render_settings.h"

#include "base/json_record.h"
#include "store/jsonio.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace corvanel::store::graph {

Json serialize_regions(const Regions& regions) { return base::to_json_value(regions); }
Json serialize_physics(const Physics& physics) { return base::to_json_value(physics); }
Json serialize_render_settings(const RenderSettings& settings) { return base::to_json_value(settings); }

namespace {

using Ladder = std::initializer_list<double>;

// The allowed value nearest to `value`; on a tie the smaller (lists are ascending).
double snap(double value, Ladder allowed) {
  // The list must not be empty, since its first value is read unconditionally.
  double best = *allowed.begin();
  for (double candidate : allowed) {
    // Strictly less keeps the earlier value on a tie: 1.75 between 1.5 and 2 gives 1.5. Input
    // beyond the ends lands on the end value.
    if (std::abs(candidate - value) < std::abs(best - value)) best = candidate;
  }
  return best;
}

// Text such as "2" is not a number here and counts as absent; integers are converted to double.
std::optional<double> number_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// With `honoured` false the stored value is ignored even if valid. The fallback is returned
// without snapping, so a default has to be one of the allowed values itself.
double snapped(const Json& object, const char* key, Ladder allowed, double fallback, bool honoured = true) {
  if (!honoured) return fallback;
  const auto value = number_at(object, key);
  return value ? snap(*value, allowed) : fallback;
}

// As with snapped, the fallback is not checked against `lo` and `hi`.
double clamped(const Json& object, const char* key, double lo, double hi, double fallback, bool honoured = true) {
  if (!honoured) return fallback;
  const auto value = number_at(object, key);
  return value ? std::clamp(*value, lo, hi) : fallback;
}

bool flag(const Json& object, const char* key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

constexpr Ladder kNodeSizes = {0.5, 0.75, 1, 1.25, 1.5, 2, 2.5, 3, 4, 5, 6};

}  // namespace

RenderSettings default_render_settings() {
  RenderSettings s;
  s.units = "screen";
  s.layout_rev = 2;
  s.node_size = 2;
  s.edge_width = 1;
  s.arrow_length = 2;
  s.label_zoom = 1.3;
  s.label_size = 3;
  s.cluster_labels = true;
  s.cluster_label_size = 14;
  // Both initialisers are positional: reordering the struct's members would shift these values
  // silently.
  s.regions = Regions{20, 40, 256, 0.2, true};
  s.physics = Physics{-240, 1, 40, 0.12, 0.15, 0.4, "radial", 0.8, 60, 220};
  return s;
}

RenderSettings normalize_render_settings(const Json& value) {
  RenderSettings s = default_render_settings();
  if (!value.is_object()) return s;
  const auto units = value.find("units");
  // Sizes saved under other units, or none, are dropped for the defaults. The result is always
  // marked "screen", so once written it passes this test.
  const bool screen = units != value.end() && units->is_string() && *units == "screen";
  const auto rev = value.find("layoutRev");
  // Only an unsigned integer 2 counts; 2.0 or "2" leaves the depth fields at their defaults.
  const bool rev2 = rev != value.end() && rev->is_number_unsigned() && rev->get<std::uint64_t>() == 2;
  s.node_size = snapped(value, "nodeSize", kNodeSizes, s.node_size, screen);
  s.edge_width = snapped(value, "edgeWidth", {0.25, 0.4, 0.5, 0.6, 0.8, 1, 1.25, 1.5, 2, 2.5, 3}, s.edge_width, screen);
  s.arrow_length = snapped(value, "arrowLength", kNodeSizes, s.arrow_length, screen);
  s.label_zoom = snapped(value, "labelZoom", {0.4, 0.5, 0.65, 0.8, 1, 1.3, 1.6, 2, 2.5, 3, 4}, s.label_zoom, screen);
  s.label_size = snapped(value, "labelSize", {1, 1.5, 2, 2.25, 2.5, 3, 3.5, 4, 5, 6, 8}, s.label_size, screen);
  s.cluster_labels = flag(value, "clusterLabels", s.cluster_labels);
  // Not tied to the units, so this size is kept from any input.
  s.cluster_label_size = snapped(value, "clusterLabelSize", {8, 9, 10, 11, 12, 14, 16, 18, 21, 24, 28}, s.cluster_label_size);
  if (const auto regions = value.find("regions"); regions != value.end() && regions->is_object()) {
    const Json& r = *regions;
    s.regions.dilation = snapped(r, "dilation", {5, 8, 10, 12, 16, 20, 25, 30, 40, 50, 60}, s.regions.dilation);
    s.regions.blur = snapped(r, "blur", {10, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120}, s.regions.blur);
    // The steps are whole and positive, so the cast loses nothing: 384 is a tie and gives 256.
    s.regions.bitmap = static_cast<std::uint32_t>(snapped(r, "bitmap", {128, 256, 512, 1024}, s.regions.bitmap));
    s.regions.edge_alpha =
        snapped(r, "edgeAlpha", {0.02, 0.05, 0.08, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.7, 0.9}, s.regions.edge_alpha);
    s.regions.enabled = flag(r, "enabled", s.regions.enabled);
  }
  if (const auto physics = value.find("physics"); physics != value.end() && physics->is_object()) {
    const Json& p = *physics;
    Physics& q = s.physics;
    q.charge_strength = clamped(p, "chargeStrength", -1000, -10, q.charge_strength);
    q.link_strength = clamped(p, "linkStrength", 0, 2, q.link_strength);
    q.link_distance = clamped(p, "linkDistance", 5, 200, q.link_distance);
    q.gravity = clamped(p, "gravity", 0, 1, q.gravity);
    q.cluster_pull = clamped(p, "clusterPull", 0, 1, q.cluster_pull);
    q.velocity_decay = clamped(p, "velocityDecay", 0.05, 0.95, q.velocity_decay);
    if (rev2) {
      const auto mode = p.find("depthMode");
      // An unknown mode keeps the default, "radial".
      if (mode != p.end() && mode->is_string() && (*mode == "vertical" || *mode == "radial" || *mode == "off")) {
        q.depth_mode = mode->get<std::string>();
      }
    }
    q.depth_strength = clamped(p, "depthStrength", 0, 2, q.depth_strength, rev2);
    q.depth_spacing = clamped(p, "depthSpacing", 10, 200, q.depth_spacing, rev2);
    q.depth_base_radius = clamped(p, "depthBaseRadius", 50, 600, q.depth_base_radius, rev2);
  }
  return s;
}

std::optional<RenderSettings> read_render_settings(const std::filesystem::path& path) {
  auto value = read_json_lenient<Json>(path);
  // Empty only when no JSON value could be read; a value that is not an object gives the defaults.
  if (!value) return std::nullopt;
  return normalize_render_settings(*value);
}

std::expected<RenderSettings, StoreError> write_render_settings(const std::filesystem::path& path, const Json& value) {
  // Only the normalised settings are stored, so unknown keys in `value` are not written. The
  // caller gets back what was stored, which may differ from what it passed.
  RenderSettings settings = normalize_render_settings(value);
  if (auto written = write_json_pretty(path, serialize_render_settings(settings)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return settings;
}

}  // namespace corvanel::store::graph
