#pragma once
// What the core and the SVG render program (`corvanel_render`, svg_render_main.cpp) agree on.
// The program reads one SVG document on its standard input and writes one PNG on its standard
// output, exit code 0; on failure it writes one line saying why on its standard error and
// exits 1 (2 for a bad command line). It reads no file and no address: the document is parsed
// from memory without a base location, so every reference to anything outside it (images,
// other documents, style sheets, entities) is refused. Its only argument is
// `--memory-limit-mb N`, the address-space limit it sets on itself before it reads anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvanel::base::image {

inline constexpr std::string_view kSvgRenderProgram = "corvanel_render";

// The largest document the program accepts (a hand-written figure is a few kilobytes).
inline constexpr std::size_t kMaxSvgBytes = 8 * 1024 * 1024;
// The largest side of the image. A larger document is scaled down to fit, its proportions
// kept (a 30,000-pixel canvas took most of a minute to draw).
inline constexpr int kMaxRenderSide = 4096;
// The size of a document that states none, neither in its width and height nor its viewBox:
// 800 wide, and three quarters of its width high.
inline constexpr int kFallbackRenderWidth = 800;
// The program's own processor-time limit, in case the process that started it is gone.
inline constexpr int kRenderCpuSeconds = 30;
// The default address-space limit. Loading librsvg and its libraries reserves much address
// space that is never touched; a 4096-pixel image with filters needs a few hundred megabytes.
inline constexpr std::uint64_t kDefaultRenderMemoryMb = 1024;

}  // namespace corvanel::base::image
