#pragma once
// SVG to PNG through the render program (`corvanel_render`, svg_render_protocol.h), one child
// process per render, so that a render is bounded and can be stopped: it gets at most
// `limits.time` (then it is killed), an address-space limit, and it is killed at once when
// `cancel` fires. The document goes to the program from memory; the program reads no file,
// and it sees only the environment it needs for fonts and locale.
//
//   auto program = find_svg_render_program();               // once, at start
//   if (!program) ... program.error()                        // why figures cannot be rendered
//   auto png = co_await render_svg_png(*program, svg, cancel);
//   if (!png) ... png.error()                                // a sentence for people (and models)
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "base/image/svg_render_protocol.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corvanel::base::image {

struct SvgRenderLimits {
  std::chrono::milliseconds time = std::chrono::seconds(20);
  std::uint64_t memory_mb = kDefaultRenderMemoryMb;
};

// The largest PNG taken from the program: a 4096-pixel square of noise, and some.
inline constexpr std::size_t kMaxRenderedPngBytes = 72 * 1024 * 1024;

// The render program beside the running program, or in <prefix>/lib/corvanel beside
// <prefix>/bin (the build folder's lib/corvanel for the programs of src/, tests and bench);
// else why it is not there.
std::expected<std::filesystem::path, std::string> find_svg_render_program();

// The PNG (its bytes) of `svg` as `program` renders it, or why there is none: the document
// too large, the program not starting, its own refusal ("the SVG could not be read: ..."),
// the time limit, the cancellation, a crash, or output that is no PNG.
boost::asio::awaitable<std::expected<std::string, std::string>> render_svg_png(std::filesystem::path program,
                                                                              std::string svg, CancelSignal cancel,
                                                                              SvgRenderLimits limits = {},
                                                                              const Clock& clock = real_clock());

}  // namespace corvanel::base::image
