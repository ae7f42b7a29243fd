#pragma once
// What a host lends the background jobs: the hidden-web-view runner that probes pages and
// rasterises SVG (the desktop shell has one), and an SVG rasteriser of its own. Their
// operations come with the demo and figure jobs; until then a host may already hand them to
// the core (CoreConfig::verification_runner, CoreConfig::svg_rasterizer), which keeps them.
#include <memory>

namespace corvanel::agents::jobs {

class VerificationRunner {
 public:
  virtual ~VerificationRunner() = default;
};

class SvgRasterizer {
 public:
  virtual ~SvgRasterizer() = default;
};

using VerificationRunnerPtr = std::shared_ptr<VerificationRunner>;
using SvgRasterizerPtr = std::shared_ptr<SvgRasterizer>;

}  // namespace corvanel::agents::jobs
