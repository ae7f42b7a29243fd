#pragma once
// The four tools through which the teaching agent starts background work: `research`,
// `demo`, `visual` and `pdf`. The model sees their names, descriptions and schemas like any
// tool's, but the turn never runs them: it hands their calls to the job dispatch
// (dispatch_job.h), which checks the arguments and starts the job. Their own `call` is only a
// guard that answers a wiring error.
#include "agents/prompts/sections.h"
#include "agents/tools/turn_mode.h"
#include "base/json.h"
#include "store/settings/settings_view.h"
#include "tools/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::jobs {

enum class JobKind : std::uint8_t { research = 0, demo = 1, visual = 2, pdf = 3 };

// "research", "demo", "visual", "pdf": the tool's name and the job's kind.
std::string_view job_kind_name(JobKind kind);
std::optional<JobKind> job_kind_from_name(std::string_view name);

// The input schema of the kind's tool: every property a text, the required ones non-empty.
Json job_dispatch_schema(JobKind kind);
// The common closing paragraph of the four descriptions.
extern const std::string_view job_dispatch_note;
// The kind's own paragraph followed directly by `job_dispatch_note`.
std::string job_dispatch_description(JobKind kind);

class JobDispatchTool final : public corvanel::tools::AgentTool {
 public:
  explicit JobDispatchTool(JobKind kind);

  std::string name() const override;
  std::string description() const override { return description_; }
  Json input_schema() const override { return job_dispatch_schema(kind_); }
  corvanel::tools::ToolKind kind() const override { return corvanel::tools::ToolKind::job_dispatch; }
  bool flag() const override { return false; }
  // A guard: the turn dispatches these calls itself, so reaching here is a wiring error.
  boost::asio::awaitable<corvanel::tools::ToolReply> call(Json arguments, base::CancelSignal cancel) const override;

  JobKind job_kind() const { return kind_; }

 private:
  JobKind kind_;
  std::string description_;
};

// Which job tools a turn offers (the same flags the prompt builders take):
//   probe:    research, visual and pdf by their `agent.tools` switches; never demo;
//   teach:    each of the four by its switch;
//   practice: research and pdf always; never demo or visual.
prompts::JobFlags job_availability(tools::TurnMode mode, const store::settings::SettingsView& settings);

// Registers a new tool for each available kind, in the order research, demo, visual, pdf.
void register_job_tools(corvanel::tools::ToolRegistry& registry, const prompts::JobFlags& available);

}  // namespace corvanel::agents::jobs
