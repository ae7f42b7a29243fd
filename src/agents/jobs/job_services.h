#pragma once
// What background jobs run with: the services bundle that state set-up builds once
// (`AgentServices`), the in-process set of running jobs with their cancellation signals
// (`JobRunner`), and the handle a running job's sub-agent reports through (`JobProgress`).
//
//   auto progress = std::make_shared<JobProgress>(job_id, chat_id, services, cancel);
//   co_await set_job_activity(*progress, "searching the web");
//   JobOutcome outcome = co_await run_research_job(progress, engine, input);
//
// Every change of a job's record goes through the job store's `update_job` on the blocking
// pool; nothing here holds a lock across a wait.
#include "agents/jobs/job_hosts.h"
#include "agents/steer/turn_inbox.h"
#include "base/async/cancel.h"
#include "base/guarded.h"
#include "base/json.h"
#include "store/session/usage.h"
#include "store/settings/settings_view.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::store {
class JobStore;
}
namespace corvanel::engine {
class Engine;
class EngineSource;
}
namespace corvanel::tools::pdf {
class PdfEngine;
}
namespace corvanel::tools::scholar {
class ScholarClient;
}
namespace corvanel::tools::web {
class WebSearchBackend;
}

namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::agents::jobs {

// What a sub-agent hands back: the result to store and whether the job failed.
struct JobOutcome {
  Json result;
  bool failed = false;
};

// The model usage of one job so far: one entry per model call, and the latest model label.
struct JobUsage {
  std::vector<store::session::CallUsage> steps;
  std::optional<std::string> model;
};

// The jobs whose tasks run in this process, each with the signal that stops it.
class JobRunner {
 public:
  // A fresh signal stored under the id; one already stored there is released uncancelled.
  base::CancelSignal register_running_job(const std::string& job_id);
  // Releases the id's signal without cancelling it.
  void unregister_running_job(const std::string& job_id);
  // Cancels the id's signal; false when no task of that id runs here.
  bool cancel_running_job(const std::string& job_id);
  // Whether a task of that id runs here.
  bool is_running(const std::string& job_id) const;
  std::vector<std::string> running_job_ids() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, base::CancelSignal> running_;
};

// Queues a note for a chat: its running turn takes it, or a wake turn delivers it.
using JobWakeHook = std::function<void(std::string chat_id, steer::WakeCargo note)>;
// The discipline of the subject of a chat's session; none when unknown. Never fails.
using ChatDisciplineLookup = std::function<std::optional<std::string>(std::string_view chat_id)>;

struct JobProgress;
using JobProgressPtr = std::shared_ptr<JobProgress>;

// A job kind's sub-agent: runs the job on the engine opened for its role and answers the
// outcome to store.
using SubAgent = std::function<boost::asio::awaitable<JobOutcome>(JobProgressPtr progress,
                                                                  std::shared_ptr<const engine::Engine> engine,
                                                                  Json input)>;
// The sub-agent of each job kind ("research", "demo", "visual", "pdf").
struct SubAgents {
  SubAgent research;
  SubAgent demo;
  SubAgent visual;
  SubAgent pdf;
};

// Built once at state set-up; every job operation and sub-agent takes it.
struct AgentServices {
  boost::asio::any_io_executor executor;  // where job tasks run
  std::shared_ptr<store::JobStore> jobs;
  store::settings::SettingsSource settings;
  std::shared_ptr<const engine::EngineSource> engines;
  JobWakeHook wake;
  std::shared_ptr<JobRunner> runner;
  std::shared_ptr<const corvanel::tools::web::WebSearchBackend> web_search;
  std::shared_ptr<const corvanel::tools::pdf::PdfEngine> pdf;
  VerificationRunnerPtr verification;  // no_verification_runner() when the host gives none
  SvgRasterizerPtr rasterizer;         // no_svg_rasterizer() when the host gives none
  std::shared_ptr<const corvanel::tools::scholar::ScholarClient> scholar;  // optional
  ChatDisciplineLookup discipline;                                 // optional
  std::optional<std::filesystem::path> attachments_dir;            // the per-session folders' root
  std::shared_ptr<const SubAgents> sub_agents;                     // null: the built-in ones
  // The chats, whose planning window a sub-agent's model calls are fitted in and learn from;
  // null: the stated window alone.
  std::shared_ptr<const store::session::ChatStore> chats;
};
using AgentServicesPtr = std::shared_ptr<const AgentServices>;

// One running job, as its sub-agent sees it.
struct JobProgress {
  JobProgress(std::string job_id, std::string chat_id, AgentServicesPtr services, base::CancelSignal cancel)
      : job_id(std::move(job_id)), chat_id(std::move(chat_id)), services(std::move(services)), cancel(std::move(cancel)) {}
  const std::string job_id;
  const std::string chat_id;
  const AgentServicesPtr services;
  const base::CancelSignal cancel;
  base::Guarded<JobUsage> usage;
};

// The job's activity line, saved (on the blocking pool); a job no longer running is left alone.
boost::asio::awaitable<void> set_job_activity(JobProgress& progress, std::string activity);
// Adds one model call's usage and saves the rebuilt usage summary.
boost::asio::awaitable<void> record_job_usage(JobProgress& progress, std::string model_label,
                                              store::session::CallUsage usage);

}  // namespace corvanel::agents::jobs
