// The job's task: from its stored record to its stored outcome (job_lifecycle.h).
#include "agents/jobs/job_lifecycle.h"

#include "agents/roles/role_model.h"
#include "agents/subagents/subagents.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "engine/engine_source.h"
#include "store/job_store.h"

#include <utility>

namespace corvanel::agents::jobs {

namespace {

constexpr std::string_view kSubagentsLog = "corvanel_agents::subagents";

const SubAgents& built_in_sub_agents() {
  static const SubAgents agents{&subagents::run_research_job, &subagents::run_demo_job, &subagents::run_visual_job,
                                &subagents::run_pdf_reader_job};
  return agents;
}

const SubAgent* sub_agent_for(const AgentServices& services, std::string_view kind) {
  const SubAgents& agents = services.sub_agents ? *services.sub_agents : built_in_sub_agents();
  if (kind == "research") return &agents.research;
  if (kind == "demo") return &agents.demo;
  if (kind == "visual") return &agents.visual;
  if (kind == "pdf") return &agents.pdf;
  return nullptr;
}

// The job's entry in the running set, from its registration to the end of its task, however
// the task ends.
class RunningEntry {
 public:
  RunningEntry(std::shared_ptr<JobRunner> runner, std::string job_id)
      : runner_(std::move(runner)), job_id_(std::move(job_id)), cancel_(runner_->register_running_job(job_id_)) {}
  ~RunningEntry() { runner_->unregister_running_job(job_id_); }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  const base::CancelSignal& cancel() const { return cancel_; }

 private:
  std::shared_ptr<JobRunner> runner_;
  std::string job_id_;
  base::CancelSignal cancel_;
};

struct Ending {
  JobOutcome outcome;
  std::optional<JobFailure> failure;
  bool ran_sub_agent = false;
};

// Opens the role's engine and runs the kind's sub-agent; failures before the sub-agent runs
// come back as a failed outcome with their own text and code.
boost::asio::awaitable<Ending> run_kind(const AgentServicesPtr& services, const std::string& job_id,
                                        const std::string& chat_id, const std::string& kind, const Json& input,
                                        const base::CancelSignal& cancel) {
  const SubAgent* agent = sub_agent_for(*services, kind);
  const auto role = roles::model_role_for_job_kind(kind);
  if (!agent || !*agent || !role) {
    co_return Ending{JobOutcome{failed_job_result(kind, input, "unknown job kind"), true}, std::nullopt, false};
  }
  auto open = [services, role = *role]() -> std::expected<engine::EnginePtr, JobFailure> {
    if (!services->engines) return std::unexpected(JobFailure{"no model engines are available", "engine_unavailable"});
    const store::settings::SettingsView settings = services->settings ? services->settings()
                                                                      : store::settings::SettingsView{};
    auto engine = roles::resolve_role_model(*services->engines, settings, role);
    if (!engine) {
      return std::unexpected(JobFailure{roles::role_model_failure_text(engine.error()),
                                        std::string(roles::role_model_failure_code(engine.error()))});
    }
    return std::move(*engine);
  };
  auto engine = co_await base::run_blocking(std::move(open));
  if (!engine) {
    JobOutcome outcome{failed_job_result(kind, input, engine.error().error), true};
    co_return Ending{std::move(outcome), std::move(engine.error()), false};
  }
  auto progress = std::make_shared<JobProgress>(job_id, chat_id, services, cancel);
  co_await set_job_activity(*progress, "starting");
  // Made outside the co_await: g++ 12 destroys temporaries made inside one twice.
  auto running = (*agent)(progress, std::move(*engine), input);
  JobOutcome outcome = co_await std::move(running);
  co_return Ending{std::move(outcome), std::nullopt, true};
}

}  // namespace

boost::asio::awaitable<void> run_job(AgentServicesPtr services, std::string job_id, std::optional<Json> input_override) {
  // In the running set before anything waits: a job list's recovery pass that reads the
  // record meanwhile must not take the job for an orphan and start it a second time.
  RunningEntry entry(services->runner, job_id);
  auto load = [services, job_id] { return services->jobs->load_job(job_id); };
  auto loaded = co_await base::run_blocking(std::move(load));
  if (!loaded) {
    log::warn(kSubagentsLog, "run_job: job record unreadable job={} error={}", job_id, loaded.error().text());
    co_return;
  }
  if (!*loaded) {
    log::warn(kSubagentsLog, "run_job: no such job record job={}", job_id);
    co_return;
  }
  const store::JobRecord& record = **loaded;
  if (record.status != store::JobStatus::running) co_return;
  const std::string kind = record.kind;
  const std::string chat_id = record.chat_id;
  const Json input = input_override ? std::move(*input_override) : record.input.value_or(Json(nullptr));

  Ending ending;
  try {
    auto running = run_kind(services, job_id, chat_id, kind, input, entry.cancel());
    ending = co_await std::move(running);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (base::is_abort(error)) throw;  // the runtime is stopping: recovery re-spawns the job
    // A crash of the job's own work still ends the job: left "running", nothing would ever
    // finish or deliver it while this process runs.
    const std::string text = "the job crashed: " + base::describe_exception(error);
    log::error(kSubagentsLog, "job task crashed job={} error={}", job_id, text);
    ending = Ending{JobOutcome{failed_job_result(kind, input, text), true}, std::nullopt, true};
  }
  // An aborted job is already stored as aborted, and its chat told.
  if (ending.ran_sub_agent && entry.cancel().is_cancelled()) co_return;
  auto complete = [services, job_id, chat_id, ending = std::move(ending)]() mutable {
    (void)complete_job(*services, job_id, chat_id, std::move(ending.outcome), std::move(ending.failure));
  };
  co_await base::run_blocking(std::move(complete));
}

}  // namespace corvanel::agents::jobs
