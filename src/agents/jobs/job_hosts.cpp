#include "agents/jobs/job_hosts.h"

namespace corvanel::agents::jobs {

namespace {

constexpr std::string_view kNoRenderPath =
    "no SVG render path exists in this build (native rasterizer and webview fallback both absent)";
constexpr std::string_view kNoWebView =
    "no hidden-webview runner is wired into this build (it ships with the Corvanel desktop app)";

// Both calls report the kind `unavailable`, never `run_failed`, so a caller can tell a missing
// runner from a run that went wrong.
class NoVerificationRunner final : public VerificationRunner {
 public:
  boost::asio::awaitable<std::expected<ProbeReport, VerificationError>> probe_page(
      std::string, std::optional<std::string>) const override {
    co_return std::unexpected(VerificationError{VerificationError::Kind::unavailable, std::string(kNoWebView)});
  }
  boost::asio::awaitable<std::expected<RenderedImage, VerificationError>> rasterize_svg(std::string) const override {
    co_return std::unexpected(VerificationError{VerificationError::Kind::unavailable, std::string(kNoWebView)});
  }
};

class NoSvgRasterizer final : public SvgRasterizer {
 public:
  // The same text as the error of `rasterize`, so asking first or simply trying gives the same
  // reason.
  std::optional<std::string> unavailable_reason() const override { return std::string(kNoRenderPath); }
  boost::asio::awaitable<std::expected<RenderedImage, std::string>> rasterize(std::string,
                                                                             base::CancelSignal) const override {
    co_return std::unexpected(std::string(kNoRenderPath));
  }
};

}  // namespace

std::string verification_error_text(const VerificationError& error) {
  return (error.kind == VerificationError::Kind::unavailable ? "the verification runner is unavailable: "
                                                              : "the verification run failed: ") +
         error.message;
}

// One shared instance for the whole process, created on the first call; the language makes that
// first initialisation thread-safe.
VerificationRunnerPtr no_verification_runner() {
  static const auto runner = std::make_shared<const NoVerificationRunner>();
  return runner;
}

SvgRasterizerPtr no_svg_rasterizer() {
  static const auto rasterizer = std::make_shared<const NoSvgRasterizer>();
  return rasterizer;
}

}  // namespace corvanel::agents::jobs
