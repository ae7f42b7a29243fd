/*
 * Tests the runner that checks a page in a hidden window, with a scripted window host in place of
 * a real one. The runner registers the page and a report slot under a label, opens a window with
 * that label and waits for the report that the page delivers to the inbox. The runner and the host
 * must therefore share one inbox and one page store. The tests look above all at what remains
 * afterwards: on success, failure or a caller that gives up, the page must be gone, and a window
 * that opened must be closed.
 */
#include "shell/desktop/verification.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvanel::shell::desktop {
namespace {

using namespace std::chrono_literals;

// The window system played by a script: what each opened window's page reports, when.
class FakeHost final : public HiddenPageHost {
 public:
  // "silent" opens but never reports, so the runner's time limit ends the wait. "vanishes" drops
  // the report slot, which ends the wait at once. "refuses" fails the opening itself.
  enum class Page { reports, silent, vanishes, refuses };
  FakeHost(std::shared_ptr<ReportInbox> inbox, std::shared_ptr<VerificationPages> pages, Page page)
      : inbox_(std::move(inbox)), pages_(std::move(pages)), page_(page) {}

  // Notes the label, the script and the page before it plays its part, so a refused opening is
  // recorded too.
  std::expected<void, VerifyError> open_window(const std::string& label, const std::string& script) override {
    std::lock_guard hold(mutex_);
    opened.push_back(label);
    scripts.push_back(script);
    served.push_back(pages_->page_for_label(label).value_or("<none>"));
    if (page_ == Page::refuses) return std::unexpected(VerifyError{VerifyError::Kind::failed, "no display"});
    if (page_ == Page::reports) {
      VerifyPayload payload;
      payload.console_errors = {"boom"};
      payload.probe_value = "Demo";
      payload.probe_error = "x is not defined";
      payload.png = "iVBOR";
      // Works only if the runner made the report slot before it opened the window; otherwise this
      // report would be lost and the check would time out.
      inbox_->deliver_report(label, payload);  // a page that reports before open answers
    }
    if (page_ == Page::vanishes) inbox_->forget_report(label);
    return {};
  }
  void close_window(const std::string& label) override {
    std::lock_guard hold(mutex_);
    closed.push_back(label);
  }

  std::mutex mutex_;
  std::vector<std::string> opened, closed, scripts, served;

 private:
  std::shared_ptr<ReportInbox> inbox_;
  std::shared_ptr<VerificationPages> pages_;
  Page page_;
};

class RunnerTest : public ::testing::Test {
 protected:
  // Gives the fixture's runner a host that shares its inbox and pages, and returns that host so
  // the test can read what it recorded.
  std::shared_ptr<FakeHost> with_host(FakeHost::Page page) {
    auto host = std::make_shared<FakeHost>(inbox, pages, page);
    runner->set_host(host);
    return host;
  }
  base::Runtime rt{1, 1};
  std::shared_ptr<ReportInbox> inbox = std::make_shared<ReportInbox>();
  std::shared_ptr<VerificationPages> pages = std::make_shared<VerificationPages>();
  // The first value is the settle time written into the probe script, the second the longest wait
  // for a report. The fake page does not settle, so the wait can be the shorter one.
  std::shared_ptr<DesktopVerificationRunner> runner = std::make_shared<DesktopVerificationRunner>(
      pages, inbox, VerificationSettings{2000ms, 300ms});
};

TEST_F(RunnerTest, AProbeReportsAndLeavesNothingBehind) {
  auto host = with_host(FakeHost::Page::reports);
  auto report = rt.block_on(runner->probe_page("<title>Demo</title>", std::string("document.title")));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->console_errors, std::vector<std::string>{"boom"});
  // An error in the probe itself joins the page errors with a prefix, while the probe value is
  // still reported.
  EXPECT_EQ(report->page_errors, std::vector<std::string>{"probe error: x is not defined"});
  EXPECT_EQ(report->probe_value, "Demo");
  EXPECT_EQ(host->opened, std::vector<std::string>{"verify-0"});
  EXPECT_EQ(host->closed, std::vector<std::string>{"verify-0"});
  EXPECT_EQ(host->served[0], "<title>Demo</title>");
  EXPECT_NE(host->scripts[0].find("\"document.title\""), std::string::npos);
  EXPECT_NE(host->scripts[0].find("const settle = 2000;"), std::string::npos);
  EXPECT_FALSE(pages->page_for_label("verify-0"));
  // No slot is left under the label, so a late report is turned away.
  EXPECT_FALSE(inbox->deliver_report("verify-0", {}));

  // Goes through the same window, label and report steps as a probe, but takes only the image from
  // the report.
  auto image = rt.block_on(runner->rasterize_svg("<svg/>"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_type, "image/png");
  EXPECT_EQ(image->data_base64, "iVBOR");
  EXPECT_EQ(host->opened.back(), "verify-1");  // labels count up
  EXPECT_TRUE(host->scripts.back().empty());
}

// Having no host at all is "unavailable"; what goes wrong once a host is set is "run_failed". The
// wait of 300 ms is told in whole seconds, hence "within 0 s".
TEST_F(RunnerTest, EveryWayACheckFailsSaysWhy) {
  using Kind = agents::jobs::VerificationError::Kind;
  auto unavailable = rt.block_on(runner->probe_page("<p>", std::nullopt));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind, Kind::unavailable);
  EXPECT_TRUE(unavailable.error().message.starts_with("the hidden-webview host is not ready: ")) << unavailable.error().message;
  EXPECT_FALSE(pages->page_for_label("verify-0"));

  struct Case {
    FakeHost::Page page;
    std::string message;
  } cases[] = {
      {FakeHost::Page::silent, "the verification page did not report within 0 s"},
      {FakeHost::Page::vanishes, "the verification page vanished before reporting"},
      {FakeHost::Page::refuses, "the hidden page could not open: no display"},
  };
  for (const auto& c : cases) {
    // A new runner starts its labels at verify-0 again, while the shared inbox and pages would
    // still show anything an earlier case left there.
    auto fresh = std::make_shared<DesktopVerificationRunner>(pages, inbox, VerificationSettings{2000ms, 300ms});
    auto host = std::make_shared<FakeHost>(inbox, pages, c.page);
    fresh->set_host(host);
    auto failed = rt.block_on(fresh->probe_page("<p>", std::nullopt));
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().kind, Kind::run_failed);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_FALSE(pages->page_for_label("verify-0")) << c.message;
    // A window that never opened must not be closed.
    const std::vector<std::string> closed = c.page == FakeHost::Page::refuses ? std::vector<std::string>{}
                                                                             : std::vector<std::string>{"verify-0"};
    EXPECT_EQ(host->closed, closed) << c.message;
  }
}

// The runner itself would wait 60 s, so only the caller's 200 ms can end this check. Cancelling it
// must still close the window and remove the page, and both are done by the time the caller has
// its answer.
TEST_F(RunnerTest, ACallerThatGivesUpClosesItsWindowAtOnce) {
  auto host = with_host(FakeHost::Page::silent);
  auto patient = std::make_shared<DesktopVerificationRunner>(pages, inbox, VerificationSettings{2000ms, 60s});
  patient->set_host(host);
  auto gave_up = rt.block_on(base::with_timeout(patient->probe_page("<p>", std::nullopt), 200ms));
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(host->closed, std::vector<std::string>{"verify-0"});
  EXPECT_FALSE(pages->page_for_label("verify-0"));
}

// Null means none for the probe value, but a list given as null is refused, as are a list holding
// a number and an error that is not text. Missing fields and unknown keys are accepted.
TEST(VerifyPayload, TypesAreCheckedAndNullsMeanNone) {
  auto read = read_verify_payload(Json{{"consoleErrors", {"a"}}, {"probeValue", nullptr}, {"png", "x"}, {"other", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->console_errors, std::vector<std::string>{"a"});
  EXPECT_FALSE(read->probe_value);
  EXPECT_EQ(read->png, "x");
  EXPECT_FALSE(read_verify_payload(Json{{"pageErrors", nullptr}}));
  EXPECT_FALSE(read_verify_payload(Json{{"pageErrors", {1}}}));
  EXPECT_FALSE(read_verify_payload(Json{{"error", 3}}));
}

// A label has one slot at a time, and a slot takes one report: the second delivery finds nothing
// waiting.
TEST(ReportInbox, ANewerSlotDropsTheOlderOne) {
  base::Runtime rt{1, 1};
  ReportInbox inbox;
  auto first = inbox.expect_report("verify-7");
  auto second = inbox.expect_report("verify-7");
  EXPECT_FALSE(rt.block_on(first.receive()));  // closed: its sender went
  EXPECT_TRUE(inbox.deliver_report("verify-7", VerifyPayload{}));
  EXPECT_TRUE(rt.block_on(second.receive()));
  EXPECT_FALSE(inbox.deliver_report("verify-7", VerifyPayload{}));
}

// An HTML parser ends a script element at the first closing tag, even inside a string literal.
// Writing it as <\/script> hides it from the parser, while JavaScript still reads the same text.
TEST(VerificationScripts, LiteralsNeverCloseTheirScriptElement) {
  EXPECT_EQ(script_string_literal("a</script>b"), R"("a<\/script>b")");
  const auto page = svg_rasterize_page("<svg><text></script></text></svg>");
  // Searches for the tag together with the SVG text that follows it, since the page has closing
  // script tags of its own.
  EXPECT_EQ(page.find("</script></text>"), std::string::npos);
  EXPECT_NE(page.find("rasterization timed out in-page"), std::string::npos);
  // A probe that itself contains __SETTLE__ must come through unchanged; the number goes only into
  // the settle line.
  const auto probe = build_probe_script(2000ms, std::string("'__SETTLE__'"));
  EXPECT_NE(probe.find("const settle = 2000;"), std::string::npos);
  EXPECT_NE(probe.find(R"(const probe = "'__SETTLE__'";)"), std::string::npos);
  EXPECT_NE(build_probe_script(2000ms, std::nullopt).find("const probe = null;"), std::string::npos);
}

}  // namespace
}  // namespace corvanel::shell::desktop
