#pragma once
// The demo builder: a model writes one self-contained interactive HTML page for the brief
// (write_demo) and tests it in a hidden web view (run_demo) in a conversation of at most 24
// model calls. A page whose last test was not clean, or that changed after its last test, is
// verified once more before the job can succeed: a page with console errors, page errors or
// failed requests never reaches the lesson as a success.
//
//   {"title": "...", "html": "<!doctype html>...", "tested": true, "notes": "..."}
//
// Without a web-view runner (the console server) every verification fails, and so does the job.
#include "agents/jobs/job_hosts.h"
#include "agents/jobs/job_services.h"
#include "agents/subagents/subagent_job.h"
#include "base/async/clock.h"
#include "base/guarded.h"
#include "base/json.h"
#include "engine/engine.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::agents::subagents {

inline constexpr std::uint64_t kDemoStepLimit = 24;

// The page of one demo job and what its latest test found.
struct DemoPage {
  std::optional<std::string> html;              // absent until write_demo first succeeds
  std::optional<std::string> last_tested_html;  // the exact page the latest run_demo verified
  bool last_run_clean = false;                  // that run found no error of any kind
};
using DemoState = base::Guarded<DemoPage>;
using DemoStatePtr = std::shared_ptr<DemoState>;

corvanel::tools::ToolHandle new_write_demo_tool(DemoStatePtr state);
corvanel::tools::ToolHandle new_run_demo_tool(DemoStatePtr state, jobs::VerificationRunnerPtr runner);

// "PASSED: ..." (with "Probe value: {value}" when the report has one) or "FAILED:" with up to
// ten entries of each non-empty list and the closing instruction.
std::string demo_verification_report(const jobs::ProbeReport& report);

// The builder's system prompt, headed "# Demo builder".
std::string_view demo_system_prompt();

// "Title: {title}\n\nBrief:\n{brief}".
std::string demo_first_message(std::string_view title, std::string_view brief);

boost::asio::awaitable<jobs::JobOutcome> run_demo(SubagentJob job, engine::EnginePtr engine, Json input,
                                                  const base::Clock& clock = base::real_clock());

}  // namespace corvanel::agents::subagents
