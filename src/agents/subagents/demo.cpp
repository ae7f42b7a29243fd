#include "agents/text/record_helpers.h"
#include "agents/subagents/demo.h"

#include "agents/jobs/job_lifecycle.h"
#include "agents/jobs/progress_label.h"
#include "agents/prompts/text_data.h"
#include "agents/subagents/agent_loop.h"
#include "agents/subagents/subagents.h"
#include "agents/tools/input_schema.h"
#include "base/unicode.h"

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::agents::subagents {
namespace {

namespace asio = boost::asio;
using corvanel::tools::error_reply;
using corvanel::tools::text_reply;
using corvanel::tools::ToolReply;
using jobs::JobOutcome;

constexpr std::string_view kDemoKind = "demo";
constexpr std::size_t kDemoReportEntries = 10;

std::optional<std::string> demo_string_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool demo_report_clean(const jobs::ProbeReport& report) {
  return report.console_errors.empty() && report.page_errors.empty() && report.failed_requests.empty();
}

void append_report_list(std::string& text, std::string_view label, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  text += "\n" + std::string(label) + " (" + std::to_string(entries.size()) + "):";
  for (std::size_t i = 0; i < entries.size() && i < kDemoReportEntries; ++i) text += "\n  - " + entries[i];
  if (entries.size() > kDemoReportEntries) {
    text += "\n  \xE2\x80\xA6 and " + std::to_string(entries.size() - kDemoReportEntries) + " more";
  }
}

class WriteDemoTool final : public corvanel::tools::ImmediateTool {
 public:
  explicit WriteDemoTool(DemoStatePtr state) : state_(std::move(state)) {}
  std::string name() const override { return "write_demo"; }
  std::string description() const override {
    return "Store the demo's full HTML document (a complete, self-contained single file). Overwrites any previous "
           "version. After writing, TEST it with run_demo \xE2\x80\x94 an untested demo is never delivered.";
  }
  Json input_schema() const override {
    return tools::tool_input_schema(
        {{"html", Json{{"type", "string"}, {"description", "The complete single-file HTML document."}}, true}});
  }
  ToolReply answer(const Json& arguments) const override {
    std::string html = demo_string_argument(arguments, "html").value_or("");
    if (base::trim(html).empty()) {
      return error_reply("write_demo: the html document is empty \xE2\x80\x94 nothing stored.");
    }
    const std::size_t bytes = html.size();
    {
      std::lock_guard lock(state_->mutex);
      state_->value.html = std::move(html);
      state_->value.last_run_clean = false;
    }
    return text_reply("Demo stored (" + std::to_string(bytes) + " bytes). Now test it with run_demo before finishing.");
  }

 private:
  DemoStatePtr state_;
};

class RunDemoTool final : public corvanel::tools::AgentTool {
 public:
  RunDemoTool(DemoStatePtr state, jobs::VerificationRunnerPtr runner)
      : state_(std::move(state)), runner_(std::move(runner)) {}
  std::string name() const override { return "run_demo"; }
  std::string description() const override {
    return "Headlessly verify the stored demo: loads it in a hidden webview page, waits for it to settle, and "
           "reports console errors, uncaught page errors and failed network requests. Optional `probe`: a JavaScript "
           "expression evaluated in the page, its value reported \xE2\x80\x94 use it to verify behavior, not just the "
           "absence of errors.";
  }
  Json input_schema() const override {
    return tools::tool_input_schema(
        {{"probe", Json{{"type", "string"}, {"description", "Optional JS expression to evaluate in the page."}}, false}});
  }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    std::optional<std::string> html;
    {
      std::lock_guard lock(state_->mutex);
      html = state_->value.html;
    }
    if (!html) co_return error_reply("run_demo: no demo is stored yet \xE2\x80\x94 write_demo first.");
    auto report = co_await runner_->probe_page(*html, demo_string_argument(arguments, "probe"));
    if (!report) {
      if (report.error().kind == jobs::VerificationError::Kind::run_failed) {
        co_return error_reply("run_demo: the verification run failed (" + report.error().message +
                              "); retrying may help.");
      }
      co_return error_reply("run_demo: " + report.error().message + ". The demo cannot be verified in this build.");
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->value.last_tested_html = std::move(*html);
      state_->value.last_run_clean = demo_report_clean(*report);
    }
    co_return text_reply(demo_verification_report(*report));
  }

 private:
  DemoStatePtr state_;
  jobs::VerificationRunnerPtr runner_;
};

// Built outside the coroutine: g++ 12 destroys the elements of an initializer list in a
// co_return twice.
Json demo_result(const std::string& title, std::string html, std::string notes) {
  return Json{{"title", title}, {"html", std::move(html)}, {"tested", true}, {"notes", std::move(notes)}};
}

JobOutcome demo_failure(const Json& input, std::string_view text) {
  return JobOutcome{jobs::failed_job_result(kDemoKind, input, text), true};
}

// The closing notes a loop's end gives, or the job's failure text.
std::expected<std::string, std::string> notes_of(LoopOutcome outcome) {
  if (auto* finished = std::get_if<Finished>(&outcome)) return std::move(finished->text);
  if (auto* out = std::get_if<OutOfTurns>(&outcome)) return out->last_words.value_or("");
  if (std::holds_alternative<Aborted>(outcome)) return std::unexpected("aborted");
  return std::unexpected(std::move(std::get<Failed>(outcome).message));
}

}  // namespace

corvanel::tools::ToolHandle new_write_demo_tool(DemoStatePtr state) {
  return std::make_shared<const WriteDemoTool>(std::move(state));
}

corvanel::tools::ToolHandle new_run_demo_tool(DemoStatePtr state, jobs::VerificationRunnerPtr runner) {
  return std::make_shared<const RunDemoTool>(std::move(state), std::move(runner));
}

std::string demo_verification_report(const jobs::ProbeReport& report) {
  if (demo_report_clean(report)) {
    std::string text = "PASSED: no console errors, no page errors, no failed requests.";
    if (report.probe_value) text += "\nProbe value: " + *report.probe_value;
    return text;
  }
  std::string text = "FAILED:";
  append_report_list(text, "console errors", report.console_errors);
  append_report_list(text, "page errors", report.page_errors);
  append_report_list(text, "failed requests", report.failed_requests);
  text += "\nFix these and re-test until the run is clean before finishing.";
  return text;
}

std::string_view demo_system_prompt() { return prompts::text::subagents_demo; }

std::string demo_first_message(std::string_view title, std::string_view brief) {
  return "Title: " + std::string(title) + "\n\nBrief:\n" + std::string(brief);
}

asio::awaitable<JobOutcome> run_demo(SubagentJob job, engine::EnginePtr engine, Json input, const base::Clock& clock) {
  const std::string title = text::string_member(input, "title");
  const std::string brief = text::string_member(input, "brief");
  if (title.empty() || brief.empty()) co_return demo_failure(input, "the dispatch carried no title/brief");

  auto state = std::make_shared<DemoState>();
  corvanel::tools::ToolRegistry registry;
  corvanel::tools::register_tool(registry, new_write_demo_tool(state));
  corvanel::tools::register_tool(registry, new_run_demo_tool(state, job.services->verification));

  LoopCallbacks callbacks;
  callbacks.on_usage = job.report.usage;
  callbacks.on_tool_call = [&job](std::string name, Json arguments) -> asio::awaitable<void> {
    if (job.report.activity) co_await job.report.activity(jobs::tool_progress_label(name, arguments));
  };
  turn::ChatWindowPtr window = co_await turn::open_chat_window(job.services->chats, job.chat_id);
  // A named request, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  AgentLoopRequest request{
      .first_message = demo_first_message(title, brief),
      .engine = std::move(engine),
      .system_prompt = std::string(demo_system_prompt()),
      .registry = &registry,
      .cancel = job.cancel,
      .callbacks = std::move(callbacks),
      .step_limit = kDemoStepLimit,
      .thinking_level = std::nullopt,
      .clock = &clock,
      .window = std::move(window),
  };
  LoopOutcome outcome = co_await run_agent_loop(std::move(request));
  auto notes = notes_of(std::move(outcome));
  if (!notes) co_return demo_failure(input, notes.error());

  std::optional<std::string> html;
  bool verify = true;
  {
    std::lock_guard lock(state->mutex);
    const DemoPage& page = state->value;
    html = page.html;
    verify = !(page.last_tested_html && page.html && *page.last_tested_html == *page.html && page.last_run_clean);
  }
  if (!html) co_return demo_failure(input, "the builder never wrote a demo");
  if (verify) {
    if (job.report.activity) co_await job.report.activity("final verification");
    auto report = co_await job.services->verification->probe_page(*html, std::nullopt);
    if (!report) co_return demo_failure(input, "verification impossible: " + jobs::verification_error_text(report.error()));
    if (!demo_report_clean(*report)) {
      co_return demo_failure(input, "final verification found problems \xE2\x80\x94 " + demo_verification_report(*report));
    }
  }
  co_return JobOutcome{demo_result(title, std::move(*html), std::move(*notes)), false};
}

asio::awaitable<JobOutcome> run_demo_job(JobProgressPtr progress, engine::EnginePtr engine, Json input) {
  SubagentJob job{progress->services, progress->chat_id, progress->cancel, job_reporting(progress)};
  co_return co_await run_demo(std::move(job), std::move(engine), std::move(input));
}

}  // namespace corvanel::agents::subagents
