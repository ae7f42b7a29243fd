// The map's drawing settings: defaults, snapping to the allowed values, clamps, upgrades of
// older files, and the file's read and write.
#include "base/json_read.h"
#include "store/graph/render_settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvanel::store::graph {
namespace {

// The parse result is dereferenced directly, so callers must pass valid JSON.
RenderSettings from(std::string_view text) { return normalize_render_settings(*base::parse_json(text)); }

TEST(RenderSettings, SizesAreSnappedOnlyInScreenUnits) {
  EXPECT_EQ(from(R"({"nodeSize":2.2})").node_size, 2);
  EXPECT_EQ(from(R"({"nodeSize":5.2})").node_size, 2);  // older units: the default
  EXPECT_EQ(from(R"({"units":"screen","nodeSize":5.2})").node_size, 5);
  EXPECT_EQ(from(R"({"units":"screen","nodeSize":2.25})").node_size, 2);  // a tie goes to the smaller
  // Above the largest allowed size the value snaps to that size, not to the default.
  EXPECT_EQ(from(R"({"units":"screen","nodeSize":100})").node_size, 6);
  EXPECT_EQ(from(R"({"clusterLabelSize":100})").cluster_label_size, 28);
}

TEST(RenderSettings, RegionsAndPhysicsSnapAndClamp) {
  // The first three stored values lie halfway between two allowed ones: 192 is 64 away from both
  // 128 and 256, and the smaller wins. 5000 ends at the largest, 1024.
  const std::pair<int, std::uint32_t> bitmaps[] = {{192, 128}, {384, 256}, {768, 512}, {5000, 1024}};
  for (const auto& [stored, read] : bitmaps) {
    EXPECT_EQ(from(R"({"regions":{"bitmap":)" + std::to_string(stored) + "}}").regions.bitmap, read) << stored;
  }
  // Charge is held between -1000 and -10, so too weak a value is strengthened and too strong a one
  // weakened.
  EXPECT_EQ(from(R"({"physics":{"chargeStrength":-5}})").physics.charge_strength, -10);
  EXPECT_EQ(from(R"({"physics":{"chargeStrength":-5000}})").physics.charge_strength, -1000);
  // At revision 1 the stored depth mode and strength are not kept, though both are given.
  const auto old = from(R"({"layoutRev":1,"physics":{"depthMode":"vertical","depthStrength":2}})");
  EXPECT_EQ(old.physics.depth_mode, "radial");
  EXPECT_EQ(old.physics.depth_strength, 0.8);
  EXPECT_EQ(from(R"({"layoutRev":2,"physics":{"depthMode":"vertical"}})").physics.depth_mode, "vertical");
  // The revision must be a JSON integer: 2.0 is treated like an older file and its "vertical" is
  // lost, while 2 above keeps it.
  EXPECT_EQ(from(R"({"layoutRev":2.0,"physics":{"depthMode":"vertical"}})").physics.depth_mode, "radial");
  // A value of the wrong type, here an array for an object, falls back to defaults instead of
  // failing, as does a wrong root below.
  EXPECT_EQ(from(R"({"physics":[]})").physics.gravity, 0.12);
  EXPECT_EQ(from("[]").units, "screen");
}

TEST(RenderSettings, FileReadAndWrite) {
  testing::TempDir dir;
  const auto path = dir / "graph" / "render-settings.json";
  // A missing file, an empty one and one that does not parse all read as no settings.
  EXPECT_FALSE(read_render_settings(path));
  testing::write_file(path, "");
  EXPECT_FALSE(read_render_settings(path));
  testing::write_file(path, "{oops");
  EXPECT_FALSE(read_render_settings(path));
  // Input is normalized before it is stored: in "world" units the size 4 becomes the default 2.
  // The file then carries the current units and revision, so a later read does not take it for an
  // older one.
  auto written = write_render_settings(path, *base::parse_json(R"({"units":"world","nodeSize":4})"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->node_size, 2);
  const std::string text = testing::read_file(path);
  EXPECT_TRUE(text.ends_with("}\n"));
  const Json stored = *base::parse_json(text);
  EXPECT_EQ(stored["units"], "screen");
  EXPECT_EQ(stored["layoutRev"], 2);
  EXPECT_EQ(read_render_settings(path)->regions.bitmap, 256u);
}

}  // namespace
}  // namespace corvanel::store::graph
