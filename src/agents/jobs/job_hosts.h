#pragma once
// What a host lends the background jobs: the hidden-web-view runner that probes pages and
// rasterises SVG (the desktop shell has one), and an SVG rasteriser of its own. A host that
// gives neither gets the placeholders below, which refuse every call with a reason the job's
// failure text carries.
#include "base/async/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::agents::jobs {

// A rendered image: "image/png" and its standard Base64 data.
struct RenderedImage {
  std::string media_type = "image/png";
  std::string data_base64;
};

struct VerificationError {
  enum class Kind { unavailable, run_failed };
  Kind kind = Kind::unavailable;
  std::string message;
};
// "the verification runner is unavailable: {message}" or "the verification run failed: {message}".
std::string verification_error_text(const VerificationError& error);

// What a page loaded in a hidden web view reported.
struct ProbeReport {
  std::vector<std::string> console_errors;
  std::vector<std::string> page_errors;
  std::vector<std::string> failed_requests;
  std::optional<std::string> probe_value;
};

class VerificationRunner {
 public:
  virtual ~VerificationRunner() = default;
  virtual boost::asio::awaitable<std::expected<ProbeReport, VerificationError>> probe_page(
      std::string page, std::optional<std::string> probe_expression) const = 0;
  virtual boost::asio::awaitable<std::expected<RenderedImage, VerificationError>> rasterize_svg(
      std::string svg) const = 0;
};

class SvgRasterizer {
 public:
  virtual ~SvgRasterizer() = default;
  // None when rendering works; else why it does not.
  virtual std::optional<std::string> unavailable_reason() const = 0;
  // The render, or an error text. A render in progress ends (as an error) when `cancel` fires.
  virtual boost::asio::awaitable<std::expected<RenderedImage, std::string>> rasterize(
      std::string svg, base::CancelSignal cancel) const = 0;
};

using VerificationRunnerPtr = std::shared_ptr<const VerificationRunner>;
using SvgRasterizerPtr = std::shared_ptr<const SvgRasterizer>;

// The placeholders a host without them gets: every call answers at once as unavailable.
VerificationRunnerPtr no_verification_runner();
SvgRasterizerPtr no_svg_rasterizer();

}  // namespace corvanel::agents::jobs
