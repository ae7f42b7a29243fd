#include "agents/jobs/native_svg_rasterizer.h"

#include "base/crypto.h"
#include "base/image/svg_render.h"
#include "base/log.h"

namespace corvanel::agents::jobs {
namespace {

class NativeSvgRasterizer final : public SvgRasterizer {
 public:
  explicit NativeSvgRasterizer(std::expected<std::filesystem::path, std::string> program)
      : program_(std::move(program)) {}

  std::optional<std::string> unavailable_reason() const override {
    if (program_) return std::nullopt;
    return program_.error();
  }

  boost::asio::awaitable<std::expected<RenderedImage, std::string>> rasterize(std::string svg,
                                                                             base::CancelSignal cancel) const override {
    if (!program_) co_return std::unexpected(program_.error());
    auto png = co_await base::image::render_svg_png(*program_, std::move(svg), std::move(cancel));
    if (!png) co_return std::unexpected(std::move(png.error()));
    co_return RenderedImage{"image/png", base::encode_base64(*png)};
  }

 private:
  const std::expected<std::filesystem::path, std::string> program_;
};

}  // namespace

SvgRasterizerPtr native_svg_rasterizer() {
  auto program = base::image::find_svg_render_program();
  if (!program) log::warn("corvanel_agents::jobs", "native SVG rendering unavailable cause={}", program.error());
  return native_svg_rasterizer(std::move(program));
}

SvgRasterizerPtr native_svg_rasterizer(std::expected<std::filesystem::path, std::string> program) {
  return std::make_shared<const NativeSvgRasterizer>(std::move(program));
}

}  // namespace corvanel::agents::jobs
