#pragma once
// The hidden-page checks the background jobs ask of the desktop program: probing a page (an
// interactive demo) for errors and a probe expression's value, and rasterising an SVG. Each
// check opens a hidden window "verify-<n>" on the page the shell's own scheme cvverify serves
// it; a script in the page reports through the command verify_report into the ReportInbox,
// where the waiting check picks the report up.
//
// The window layer is behind HiddenPageHost, so that the runner's order of steps (slot before
// window, window closed and slot dropped whatever ended the wait, also when the caller gives
// up) is tested without a display.
#include "agents/jobs/job_hosts.h"
#include "base/async/channel_fwd.h"
#include "base/json.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::shell::desktop {

struct VerifyError {
  enum class Kind { unavailable, failed };
  Kind kind = Kind::failed;
  std::string message;
};

// What a verification page reports; every key optional.
struct VerifyPayload {
  std::vector<std::string> console_errors;
  std::vector<std::string> page_errors;
  std::vector<std::string> failed_requests;
  std::optional<std::string> probe_value;
  std::optional<std::string> probe_error;
  std::optional<std::string> png;
  std::optional<std::string> error;
};

// The three lists as arrays of texts, the four texts as text or null; unknown keys ignored.
// Refuses another type with "invalid args for command verify_report: payload.<key> ...".
std::expected<VerifyPayload, std::string> read_verify_payload(const Json& payload);

// One waiting slot per window label, each a one-shot channel.
class ReportInbox {
 public:
  // A new slot; an older one under the label is dropped (its waiter sees a closed channel).
  base::Receiver<VerifyPayload> expect_report(const std::string& label);
  // Hands the payload to the label's waiter: whether one received it.
  bool deliver_report(const std::string& label, VerifyPayload payload);
  void forget_report(const std::string& label);

 private:
  std::mutex mutex_;
  std::map<std::string, base::Sender<VerifyPayload>, std::less<>> slots_;
};

// The pages the cvverify scheme serves, by the label of the web view that asks.
class VerificationPages {
 public:
  void store(const std::string& label, std::string page);
  void remove(const std::string& label);
  std::optional<std::string> page_for_label(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> pages_;
};

// The window system's side: open a hidden window on cvverify://localhost/ with an optional
// top-frame script, and destroy it. open_window blocks until the window exists or failed.
class HiddenPageHost {
 public:
  virtual ~HiddenPageHost() = default;
  // Unavailable while the application has not started; Failed when the window was not built.
  virtual std::expected<void, VerifyError> open_window(const std::string& label, const std::string& script) = 0;
  // Asks for the window to go; returns at once, nothing when it has gone already.
  virtual void close_window(const std::string& label) = 0;
};

struct VerificationSettings {
  std::chrono::milliseconds settle_delay = std::chrono::milliseconds(2000);
  std::chrono::milliseconds report_timeout = std::chrono::seconds(25);
};

// The VerificationRunner the desktop program hands its core.
class DesktopVerificationRunner final : public agents::jobs::VerificationRunner,
                                        public std::enable_shared_from_this<DesktopVerificationRunner> {
 public:
  DesktopVerificationRunner(std::shared_ptr<VerificationPages> pages, std::shared_ptr<ReportInbox> inbox,
                            VerificationSettings settings = {});

  // Set once the window system runs; until then every check is unavailable.
  void set_host(std::shared_ptr<HiddenPageHost> host);

  boost::asio::awaitable<std::expected<agents::jobs::ProbeReport, agents::jobs::VerificationError>> probe_page(
      std::string page, std::optional<std::string> probe_expression) const override;
  boost::asio::awaitable<std::expected<agents::jobs::RenderedImage, agents::jobs::VerificationError>> rasterize_svg(
      std::string svg) const override;

  // One check: the page served to a fresh hidden window, its report or why none came.
  boost::asio::awaitable<std::expected<VerifyPayload, VerifyError>> run_verification_page(std::string page,
                                                                                          std::string script) const;

 private:
  std::shared_ptr<HiddenPageHost> host() const;

  std::shared_ptr<VerificationPages> pages_;
  std::shared_ptr<ReportInbox> inbox_;
  VerificationSettings settings_;
  mutable std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex host_mutex_;
  std::shared_ptr<HiddenPageHost> host_;
};

// A text as a script string literal that cannot close the script element it stands in.
std::string script_string_literal(std::string_view text);
// The script injected into a probed page: records errors, evaluates the probe, reports.
std::string build_probe_script(std::chrono::milliseconds settle_delay, const std::optional<std::string>& probe);
// The page that draws an SVG on a canvas and reports its PNG.
std::string svg_rasterize_page(std::string_view svg);

}  // namespace corvanel::shell::desktop
