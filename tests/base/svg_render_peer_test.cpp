// The render program against a real browser: Chromium's screenshot of each SVG fixture and
// our PNG of it have the same size and, pixel by pixel, the same picture within a stated
// tolerance (edges are anti-aliased differently, glyphs are drawn by another rasteriser).
#include "base/image/svg_render.h"

#include "base/async/runtime.h"
#include "base/png_pixels.h"
#include "support/temp_dir.h"
#include "support/skip_unless_ci.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvanel::base::image {
namespace {

namespace stdfs = std::filesystem;
using corvanel::testing::decode_png;
using corvanel::testing::read_binary_file;
using corvanel::testing::Pixels;
using corvanel::testing::pngcheck_complaint;
using corvanel::testing::TempDir;

std::optional<stdfs::path> find_chromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const stdfs::path candidate = stdfs::path(dir) / "chromium";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Chromium's picture of `page`, the top left `width` by `height` pixels of it, or none. The
// window is larger than the picture: in a short window headless Chromium leaves most of the
// page unpainted in its screenshot. It is kept off the network: no background requests, no
// component updates, a profile of its own.
std::optional<Pixels> chromium_screenshot(const stdfs::path& chromium, const stdfs::path& page, int width,
                                          int height, const TempDir& dir) {
  const int window_width = std::max(width, 600);
  const int window_height = std::max(height, 600);
  const stdfs::path shot = dir / (page.stem().string() + ".chromium.png");
  std::ostringstream command;
  command << "timeout 120 '" << chromium.string() << "' --headless --no-sandbox --disable-gpu --hide-scrollbars"
          << " --no-first-run --no-default-browser-check --disable-background-networking --disable-component-update"
          << " --disable-sync --disable-extensions --force-device-scale-factor=1 --default-background-color=ffffffff"
          << " --user-data-dir='" << (dir / "profile").string() << "' --window-size=" << window_width << "," << window_height
          << " --screenshot='" << shot.string() << "' 'file://" << page.string() << "' >/dev/null 2>&1";
  if (std::system(command.str().c_str()) != 0) return std::nullopt;
  auto whole = decode_png(read_binary_file(shot));
  if (!whole || whole->width < width || whole->height < height) return whole;
  Pixels picture{width, height, {}};
  for (int y = 0; y < height; ++y) {
    const auto row = whole->rgba.begin() + static_cast<std::ptrdiff_t>(y) * whole->width * 4;
    picture.rgba.insert(picture.rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
  }
  return picture;
}

struct Difference {
  double mean = 0;       // mean absolute difference of the colour channels, 0 to 255
  double off_share = 0;  // share of pixels with a channel more than 64 apart
};

Difference compare(const Pixels& ours, const Pixels& theirs) {
  Difference difference;
  std::uint64_t total = 0;
  std::uint64_t off = 0;
  for (int y = 0; y < ours.height; ++y) {
    for (int x = 0; x < ours.width; ++x) {
      const auto a = ours.at(x, y);
      const auto b = theirs.at(x, y);
      int worst = 0;
      for (int channel = 0; channel < 3; ++channel) {
        const int apart = std::abs(int{a[channel]} - int{b[channel]});
        total += static_cast<std::uint64_t>(apart);
        worst = std::max(worst, apart);
      }
      if (worst > 64) ++off;
    }
  }
  const double pixels = static_cast<double>(ours.width) * ours.height;
  difference.mean = static_cast<double>(total) / (pixels * 3);
  difference.off_share = static_cast<double>(off) / pixels;
  return difference;
}

TEST(SvgRenderPeer, MatchesChromiumOnEachFixture) {
  const auto chromium = find_chromium();
  if (!chromium) CORVANEL_SKIP_UNLESS_CI("chromium is not installed (scripts/deps installs it)");
  auto program = find_svg_render_program();
  ASSERT_TRUE(program) << program.error();

  struct Fixture {
    const char* name;
    int width;
    int height;
    double max_mean;  // see Difference
    double max_off_share;
  };
  // Shapes differ only in the anti-aliasing of their edges; text also in glyph hinting.
  const Fixture fixtures[] = {
      {"shapes.svg", 240, 160, 0.5, 0.001},
      {"paths.svg", 240, 160, 0.5, 0.001},
      {"transforms.svg", 240, 160, 0.5, 0.001},
      {"viewbox.svg", 300, 150, 0.5, 0.001},
      {"text.svg", 320, 120, 2.0, 0.015},
  };

  TempDir dir;
  Runtime rt{2};
  for (const Fixture& fixture : fixtures) {
    const stdfs::path page = stdfs::path(CORVANEL_SVG_FIXTURES_DIR) / fixture.name;
    auto png = rt.block_on(render_svg_png(*program, read_binary_file(page), CancelSignal()));
    ASSERT_TRUE(png) << fixture.name << ": " << png.error();
    EXPECT_EQ(pngcheck_complaint(*png, dir.path()), "") << fixture.name;
    auto ours = decode_png(*png);
    ASSERT_TRUE(ours) << fixture.name;
    EXPECT_EQ(ours->width, fixture.width) << fixture.name;
    EXPECT_EQ(ours->height, fixture.height) << fixture.name;

    auto theirs = chromium_screenshot(*chromium, page, ours->width, ours->height, dir);
    ASSERT_TRUE(theirs) << fixture.name << ": chromium made no screenshot";
    ASSERT_EQ(theirs->width, ours->width) << fixture.name;
    ASSERT_EQ(theirs->height, ours->height) << fixture.name;
    const Difference difference = compare(*ours, *theirs);
    EXPECT_LE(difference.mean, fixture.max_mean) << fixture.name;
    EXPECT_LE(difference.off_share, fixture.max_off_share) << fixture.name;
  }
}

}  // namespace
}  // namespace corvanel::base::image
