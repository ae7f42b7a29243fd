// A figure's render through the render program beside librsvg's own rsvg-convert, in one run:
// an 800 by 600 figure of 200 labelled marks. Ours is the whole path a figure job pays (the
// child process per render, the pipes, the reap); rsvg-convert is started without a shell and
// writes its PNG to a file. The two take turns, render by render, so that the load of a shared
// machine falls on both alike: the best wall-clock time of each, and the processor time of
// the child processes per render (user and system), which the load hardly moves.
#include "base/async/runtime.h"
#include "base/image/svg_render.h"
#include "platform/child_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace corvanel;

// A scatter plot: axes, grid, 200 marks each with a short label, a title.
std::string figure() {
  std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="800" height="600" viewBox="0 0 800 600">)"
      R"(<rect width="800" height="600" fill="#ffffff"/>)"
      R"(<text x="400" y="30" font-family="sans-serif" font-size="20" text-anchor="middle">Reaction rate against temperature</text>)"
      R"(<line x1="60" y1="540" x2="760" y2="540" stroke="#222" stroke-width="2"/>)"
      R"(<line x1="60" y1="540" x2="60" y2="60" stroke="#222" stroke-width="2"/>)";
  for (int i = 1; i <= 9; ++i) {
    const int x = 60 + i * 70;
    svg += R"(<line x1=")" + std::to_string(x) + R"(" y1="60" x2=")" + std::to_string(x) +
           R"(" y2="540" stroke="#ddd"/>)";
  }
  for (int i = 0; i < 200; ++i) {
    const int x = 70 + (i * 37) % 680;
    const int y = 70 + (i * 53) % 460;
    svg += R"(<circle cx=")" + std::to_string(x) + R"(" cy=")" + std::to_string(y) + R"(" r="4" fill="#1f4e79"/>)";
    svg += R"(<text x=")" + std::to_string(x + 6) + R"(" y=")" + std::to_string(y - 6) +
           R"(" font-family="sans-serif" font-size="10" fill="#333">m)" + std::to_string(i) + "</text>";
  }
  return svg + "</svg>";
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measure {
  double best_wall = 1e9;
  double cpu = 0;  // summed over the renders
  int renders = 0;
  bool ok = true;

  void time(const std::function<bool()>& render) {
    const double cpu_before = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    ok = render() && ok;
    best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += children_cpu_seconds() - cpu_before;
    ++renders;
  }
  double cpu_per_render() const { return cpu / renders; }
};

}  // namespace

int main() {
  const auto program = base::image::find_svg_render_program();
  if (!program) {
    std::printf("svg render: %s\n", program.error().c_str());
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("svg_render_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string svg = figure();
  const auto input = dir / "figure.svg";
  std::ofstream(input, std::ios::binary) << svg;

  base::Runtime rt{2};
  std::size_t png_bytes = 0;
  auto ours = [&] {
    auto png = rt.block_on(base::image::render_svg_png(*program, svg, base::CancelSignal()));
    if (png) png_bytes = png->size();
    return png.has_value();
  };
  auto theirs = [&] {
    auto child = platform::ChildProcess::spawn("/usr/bin/rsvg-convert", {"-o", (dir / "theirs.png").string(), input.string()});
    return child && (*child)->wait().exited_with(0);
  };
  ours();  // warm the page cache and the font cache for both
  theirs();
  Measure ours_measure;
  Measure theirs_measure;
  for (int round = 0; round < 15; ++round) {
    ours_measure.time(ours);
    theirs_measure.time(theirs);
  }
  std::filesystem::remove_all(dir);

  if (!ours_measure.ok || !theirs_measure.ok) {
    std::printf("800x600, 200 labelled marks: could not run (ours %s, rsvg-convert %s)\n",
                ours_measure.ok ? "ok" : "failed", theirs_measure.ok ? "ok" : "failed");
    return 1;
  }
  std::printf("800x600 figure, 200 labelled marks (%zu-byte PNG), best of 15 turns: corvanel_render %.1f ms, "
              "rsvg-convert %.1f ms, ratio %.2fx; processor time per render %.1f ms and %.1f ms, ratio %.2fx "
              "(1 or more: ours no slower)\n",
              png_bytes, ours_measure.best_wall * 1000, theirs_measure.best_wall * 1000,
              theirs_measure.best_wall / ours_measure.best_wall, ours_measure.cpu_per_render() * 1000,
              theirs_measure.cpu_per_render() * 1000, theirs_measure.cpu_per_render() / ours_measure.cpu_per_render());
  return 0;
}
