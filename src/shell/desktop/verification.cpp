#include "shell/desktop/verification.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/json_write.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace corvanel::shell::desktop {
namespace {

namespace asio = boost::asio;
using agents::jobs::VerificationError;

std::expected<void, std::string> read_text_list(const Json& payload, std::string_view key,
                                                std::vector<std::string>& into) {
  const Json* value = find_member(payload, key);
  if (value == nullptr) return {};
  if (!value->is_array())
    return std::unexpected("invalid args for command verify_report: payload." + std::string(key) +
                           " must be an array of strings");
  for (const auto& item : *value) {
    if (!item.is_string())
      return std::unexpected("invalid args for command verify_report: payload." + std::string(key) +
                             " must be an array of strings");
    into.push_back(item.get<std::string>());
  }
  return {};
}

std::expected<void, std::string> read_optional_text(const Json& payload, std::string_view key,
                                                    std::optional<std::string>& into) {
  const Json* value = find_member(payload, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string())
    return std::unexpected("invalid args for command verify_report: payload." + std::string(key) +
                           " must be a string or null");
  into = value->get<std::string>();
  return {};
}

VerificationError as_job_error(const VerifyError& error) {
  return VerificationError{error.kind == VerifyError::Kind::unavailable ? VerificationError::Kind::unavailable
                                                                         : VerificationError::Kind::run_failed,
                           error.message};
}

// Closes the check's window and drops its slot however the check ends: a report, the time-out,
// or the caller giving up (its frame destroyed while it waits).
class CheckCleanup {
 public:
  CheckCleanup(std::shared_ptr<HiddenPageHost> host, std::shared_ptr<VerificationPages> pages,
               std::shared_ptr<ReportInbox> inbox, std::string label)
      : host_(std::move(host)), pages_(std::move(pages)), inbox_(std::move(inbox)), label_(std::move(label)) {}
  CheckCleanup(const CheckCleanup&) = delete;
  CheckCleanup& operator=(const CheckCleanup&) = delete;
  ~CheckCleanup() {
    if (host_) host_->close_window(label_);
    pages_->remove(label_);
    inbox_->forget_report(label_);
  }

 private:
  std::shared_ptr<HiddenPageHost> host_;
  std::shared_ptr<VerificationPages> pages_;
  std::shared_ptr<ReportInbox> inbox_;
  std::string label_;
};

// The probe script; __PROBE__ and __SETTLE__ are its placeholders.
constexpr std::string_view kProbeScript = R"JS((() => {
  const report = { consoleErrors: [], pageErrors: [], failedRequests: [], probeValue: null, probeError: null, png: null, error: null };
  const add = (list, entry) => { if (list.length < 100) list.push(String(entry).slice(0, 2000)); };
  const asText = (value) => {
    if (typeof value === 'string') return value;
    try { const json = JSON.stringify(value); return json === undefined ? String(value) : json; } catch (e) { return String(value); }
  };
  const originalError = console.error.bind(console);
  console.error = (...args) => { add(report.consoleErrors, args.map(asText).join(' ')); originalError(...args); };
  window.addEventListener('error', (event) => {
    const target = event.target;
    if (target && target !== window && (target.src || target.href)) { add(report.failedRequests, target.src || target.href); return; }
    add(report.pageErrors, event.message || 'uncaught error');
  }, true);
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    add(report.pageErrors, 'unhandled rejection: ' + (reason && reason.message ? reason.message : String(reason)));
  });
  if (typeof window.fetch === 'function') {
    const originalFetch = window.fetch.bind(window);
    window.fetch = (...args) => originalFetch(...args).then((response) => {
      if (!response.ok) add(report.failedRequests, (response.url || String(args[0])) + ' -> ' + response.status);
      return response;
    }, (failure) => { add(report.failedRequests, String(args[0]) + ' -> ' + String(failure)); throw failure; });
  }
  const probe = __PROBE__;
  const send = () => {
    if (probe !== null) {
      try {
        const value = (0, eval)(probe);
        report.probeValue = value === undefined ? 'undefined' : typeof value === 'string' ? value : asText(value);
      } catch (e) { report.probeError = e && e.message ? e.message : String(e); }
    }
    const shell = window.__CORVANEL_SHELL__;
    if (!shell) return;
    shell.invoke('verify_report', { payload: report }).catch(() => {});
  };
  const settle = __SETTLE__;
  if (document.readyState === 'complete') setTimeout(send, settle);
  else window.addEventListener('load', () => setTimeout(send, settle));
  setTimeout(send, settle + 10000);
})();)JS";

// The SVG page; __SVG__ is its placeholder.
constexpr std::string_view kSvgPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>html, body { margin: 0; background: #ffffff; }</style></head>
<body><script>
(() => {
  let sent = false;
  const send = (png, error) => {
    if (sent) return;
    sent = true;
    const report = { consoleErrors: [], pageErrors: [], failedRequests: [], probeValue: null, probeError: null,
                     png: png === undefined ? null : png, error: error == null ? null : String(error).slice(0, 2000) };
    const shell = window.__CORVANEL_SHELL__;
    if (shell) shell.invoke('verify_report', { payload: report }).catch(() => {});
  };
  const side = (value, fallback) => {
    const n = Number.isFinite(value) && value > 0 ? value : fallback;
    return Math.min(4096, Math.max(1, Math.round(n)));
  };
  setTimeout(() => send(null, 'rasterization timed out in-page'), 15000);
  const svg = __SVG__;
  try {
    const url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
    const image = new Image();
    image.onload = () => {
      try {
        let width = image.naturalWidth, height = image.naturalHeight;
        if (!width || !height) {
          const root = new DOMParser().parseFromString(svg, 'image/svg+xml').documentElement;
          const box = (root.getAttribute('viewBox') || '').trim().split(/[\s,]+/);
          if (!width) width = parseFloat(root.getAttribute('width')) || (box.length === 4 ? parseFloat(box[2]) : 0);
          if (!height) height = parseFloat(root.getAttribute('height')) || (box.length === 4 ? parseFloat(box[3]) : 0);
        }
        width = side(width, 800);
        height = side(height, Math.round(width * 0.75));
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        context.fillStyle = '#ffffff';
        context.fillRect(0, 0, width, height);
        context.drawImage(image, 0, 0, width, height);
        const data = canvas.toDataURL('image/png');
        const prefix = 'data:image/png;base64,';
        if (data.startsWith(prefix)) send(data.slice(prefix.length), null);
        else send(null, 'rasterization produced no PNG');
      } catch (e) { send(null, e && e.message ? e.message : e); }
    };
    image.onerror = () => send(null, 'the SVG failed to decode as an image');
    image.src = url;
  } catch (e) { send(null, e && e.message ? e.message : e); }
})();
</script></body></html>
)HTML";

std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out(text);
  if (auto at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

}  // namespace

std::expected<VerifyPayload, std::string> read_verify_payload(const Json& payload) {
  VerifyPayload out;
  if (!payload.is_object()) return std::unexpected("invalid args for command verify_report: payload must be an object");
  for (auto [key, list] : {std::pair{"consoleErrors", &out.console_errors}, std::pair{"pageErrors", &out.page_errors},
                           std::pair{"failedRequests", &out.failed_requests}})
    if (auto read = read_text_list(payload, key, *list); !read) return std::unexpected(read.error());
  for (auto [key, text] : {std::pair{"probeValue", &out.probe_value}, std::pair{"probeError", &out.probe_error},
                           std::pair{"png", &out.png}, std::pair{"error", &out.error}})
    if (auto read = read_optional_text(payload, key, *text); !read) return std::unexpected(read.error());
  return out;
}

base::Receiver<VerifyPayload> ReportInbox::expect_report(const std::string& label) {
  auto [sender, receiver] = base::channel<VerifyPayload>(1);
  std::lock_guard hold(mutex_);
  slots_.insert_or_assign(label, std::move(sender));
  return std::move(receiver);
}

bool ReportInbox::deliver_report(const std::string& label, VerifyPayload payload) {
  std::optional<base::Sender<VerifyPayload>> sender;
  {
    std::lock_guard hold(mutex_);
    auto found = slots_.find(label);
    if (found == slots_.end()) return false;
    sender = std::move(found->second);
    slots_.erase(found);
  }
  return sender->try_send(std::move(payload)).has_value();
}

void ReportInbox::forget_report(const std::string& label) {
  std::optional<base::Sender<VerifyPayload>> dropped;
  std::lock_guard hold(mutex_);
  if (auto found = slots_.find(label); found != slots_.end()) {
    dropped = std::move(found->second);
    slots_.erase(found);
  }
}

void VerificationPages::store(const std::string& label, std::string page) {
  std::lock_guard hold(mutex_);
  pages_.insert_or_assign(label, std::move(page));
}

void VerificationPages::remove(const std::string& label) {
  std::lock_guard hold(mutex_);
  pages_.erase(label);
}

std::optional<std::string> VerificationPages::page_for_label(std::string_view label) const {
  std::lock_guard hold(mutex_);
  auto found = pages_.find(label);
  if (found == pages_.end()) return std::nullopt;
  return found->second;
}

DesktopVerificationRunner::DesktopVerificationRunner(std::shared_ptr<VerificationPages> pages,
                                                     std::shared_ptr<ReportInbox> inbox, VerificationSettings settings)
    : pages_(std::move(pages)), inbox_(std::move(inbox)), settings_(settings) {}

void DesktopVerificationRunner::set_host(std::shared_ptr<HiddenPageHost> host) {
  std::lock_guard hold(host_mutex_);
  if (!host_) host_ = std::move(host);
}

std::shared_ptr<HiddenPageHost> DesktopVerificationRunner::host() const {
  std::lock_guard hold(host_mutex_);
  return host_;
}

asio::awaitable<std::expected<VerifyPayload, VerifyError>> DesktopVerificationRunner::run_verification_page(
    std::string page, std::string script) const {
  const std::string label = "verify-" + std::to_string(counter_.fetch_add(1));
  auto receiver = inbox_->expect_report(label);  // before the window, so an early report is kept
  auto host = this->host();
  if (!host) {
    inbox_->forget_report(label);
    co_return std::unexpected(VerifyError{VerifyError::Kind::unavailable,
                                          "the hidden-webview host is not ready: the application has not started yet"});
  }
  pages_->store(label, std::move(page));
  auto open = [host, label, script = std::move(script)] { return host->open_window(label, script); };
  auto opened = co_await base::run_blocking(std::move(open));
  if (!opened) {
    pages_->remove(label);
    inbox_->forget_report(label);
    const bool unavailable = opened.error().kind == VerifyError::Kind::unavailable;
    VerifyError error{opened.error().kind, (unavailable ? "the hidden-webview host is not ready: "
                                                        : "the hidden page could not open: ") +
                                               opened.error().message};
    co_return std::unexpected(std::move(error));
  }
  CheckCleanup cleanup(host, pages_, inbox_, label);
  auto waited = co_await base::with_timeout(receiver.receive(), settings_.report_timeout);
  if (!waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.report_timeout).count();
    VerifyError error{VerifyError::Kind::failed,
                      "the verification page did not report within " + std::to_string(seconds) + " s"};
    co_return std::unexpected(std::move(error));
  }
  if (!*waited) {
    VerifyError error{VerifyError::Kind::failed, "the verification page vanished before reporting"};
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(**waited);
}

asio::awaitable<std::expected<agents::jobs::ProbeReport, VerificationError>> DesktopVerificationRunner::probe_page(
    std::string page, std::optional<std::string> probe_expression) const {
  auto script = build_probe_script(settings_.settle_delay, probe_expression);
  auto report = co_await run_verification_page(std::move(page), std::move(script));
  if (!report) co_return std::unexpected(as_job_error(report.error()));
  if (report->probe_error) report->page_errors.push_back("probe error: " + *report->probe_error);
  agents::jobs::ProbeReport out;
  out.console_errors = std::move(report->console_errors);
  out.page_errors = std::move(report->page_errors);
  out.failed_requests = std::move(report->failed_requests);
  out.probe_value = std::move(report->probe_value);
  co_return out;
}

asio::awaitable<std::expected<agents::jobs::RenderedImage, VerificationError>> DesktopVerificationRunner::rasterize_svg(
    std::string svg) const {
  auto page = svg_rasterize_page(svg);
  std::string no_script;
  auto report = co_await run_verification_page(std::move(page), std::move(no_script));
  if (!report) co_return std::unexpected(as_job_error(report.error()));
  if (report->error) {
    VerificationError error{VerificationError::Kind::run_failed, "SVG rasterization failed: " + *report->error};
    co_return std::unexpected(std::move(error));
  }
  if (report->png && !report->png->empty()) {
    agents::jobs::RenderedImage image;
    image.data_base64 = std::move(*report->png);
    co_return image;
  }
  VerificationError error{VerificationError::Kind::run_failed, "the SVG page reported no PNG and no error"};
  co_return std::unexpected(std::move(error));
}

std::string script_string_literal(std::string_view text) {
  std::string literal = base::encode_json_compact(Json(std::string(text)));
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += literal[i];
    }
  }
  return out;
}

std::string build_probe_script(std::chrono::milliseconds settle_delay, const std::optional<std::string>& probe) {
  // The delay first: the probe's own text may hold the other placeholder's name.
  auto script = replace_placeholder(kProbeScript, "__SETTLE__", std::to_string(settle_delay.count()));
  return replace_placeholder(script, "__PROBE__", probe ? script_string_literal(*probe) : "null");
}

std::string svg_rasterize_page(std::string_view svg) {
  return replace_placeholder(kSvgPage, "__SVG__", script_string_literal(svg));
}

}  // namespace corvanel::shell::desktop
