// Background jobs: the crash recovery that the job list runs over 1,000 stored jobs (a tenth
// still running, the rest finished and delivered; every chat exists, re-spawning counted and
// not run), with the chat's listing after it, as GET /api/jobs does on its first call. Goal:
// under 50 ms.
// Then the time from a finished job's note to its wake turn's start, on the real clock, less
// the 750 ms grace. Goal: grace + 20 ms.
#include "agents/jobs/job_lifecycle.h"
#include "agents/jobs/job_records.h"
#include "base/async/runtime.h"
#include "store/job_store.h"

#include "timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace corvanel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers "nothing to do" to everything recovery may ask of it, and counts the notes.
class CountingRegistry final : public agents::jobs::JobRegistry {
 public:
  agents::jobs::TurnInboxHandle register_turn_inbox(std::string_view) override { return nullptr; }
  bool turn_inbox_registered(std::string_view) override { return false; }
  bool queue_steer_note(std::string_view, agents::jobs::WakeCargo) override { return false; }
  void enqueue_job_wake(std::string_view, agents::jobs::WakeCargo) override { ++queued; }
  void drain_pending_wakes(std::string_view, const std::vector<std::string>&, bool) override {}
  void apply_background_consent(std::string_view, bool) override {}
  void request_wake_pass(std::string_view) override {}
  bool wake_task_active(std::string_view) override { return false; }
  void set_wake_starter(agents::jobs::WakeStarter) override {}
  std::size_t queued = 0;
};

double recovery_ms() {
  const auto dir = std::filesystem::temp_directory_path() / ("corvanel-jobs-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "jobs");
  store::JobStore jobs(dir);
  for (int i = 0; i < 1000; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "job_%04d", i);
    auto job = agents::jobs::new_job_record(id, "research", "chat_" + std::to_string(i % 20), "call", "2026-01-01T00:00:00.000Z");
    job.input = Json{{"question", "Why is the sky blue? " + std::string(200, 'x')}};
    if (i % 10 != 0) {
      job.status = store::JobStatus::done;
      job.result = Json{{"brief", std::string(2000, 'b')}, {"sources", Json::array()}};
      job.delivery = store::Delivery{store::DeliveryKind::result, store::DeliveryStatus::delivered, {}};
    }
    (void)jobs.save_job(job);
  }
  agents::jobs::JobRunner runner;
  agents::jobs::RecoveryHost host;
  host.chat_exists = [](std::string_view) { return agents::jobs::ChatPresence::present; };
  host.turn_in_flight = [](std::string_view) { return false; };
  std::size_t spawned = 0;
  const double s = bench::seconds_per_call([&] {
    CountingRegistry registry;
    // As the job list does it: one reading of the folder serves the pass and the listing.
    auto stored = jobs.list_stored_jobs();
    spawned = agents::jobs::recover_orphaned_jobs(registry, *stored, runner, host, [](const std::string&) {});
    std::erase_if(*stored, [](const store::JobRecord& job) { return job.chat_id != "chat_0"; });
    benchmark::DoNotOptimize(stored);
  });
  std::printf("recovery pass over 1,000 jobs + listing   %8.3f ms  (%zu re-spawns; goal under 50 ms)\n", s * 1e3, spawned);
  const double list_s = bench::seconds_per_call([&] { benchmark::DoNotOptimize(jobs.list_stored_jobs()); });
  std::printf("  of which one reading of every job file   %8.3f ms\n", list_s * 1e3);
  std::filesystem::remove_all(dir);
  return s * 1e3;
}

void wake_latency() {
  base::Runtime runtime(2, 2);
  agents::jobs::JobRegistryHooks hooks;
  hooks.chat_exists = [](std::string_view) { return agents::jobs::ChatPresence::present; };
  hooks.turn_in_flight = [](std::string_view) { return false; };
  hooks.ready_for_wake = [](std::string_view) { return true; };
  hooks.holds_message = [](std::string_view, std::string_view) { return false; };
  hooks.background_use_allowed = [](std::string_view) { return true; };
  hooks.ack_job_delivery = [](std::string_view, const agents::jobs::WakeCargo&) {};
  const agents::jobs::WakeTiming timing;
  auto registry = agents::jobs::new_job_registry(std::move(hooks), timing, runtime.executor());
  std::promise<Clock::time_point>* fired = nullptr;
  std::mutex mutex;
  registry->set_wake_starter([&](std::string, std::vector<agents::jobs::WakeCargo> notes)
                                 -> boost::asio::awaitable<agents::jobs::WakeOutcome> {
    {
      std::lock_guard lock(mutex);
      if (fired) fired->set_value(Clock::now());
      fired = nullptr;
    }
    agents::jobs::WakeOutcome outcome;
    for (const auto& note : notes) outcome.delivered_note_ids.push_back(note.id);
    co_return outcome;
  });
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::promise<Clock::time_point> started;
    auto when = started.get_future();
    {
      std::lock_guard lock(mutex);
      fired = &started;
    }
    agents::jobs::WakeCargo note;
    note.id = "steer-job_" + std::to_string(round);
    note.custom_type = "subagent-steer";
    const auto t0 = Clock::now();
    registry->enqueue_job_wake("chat_1", std::move(note));
    const auto t1 = when.get();
    const double over = std::chrono::duration<double, std::milli>(t1 - t0 - timing.grace).count();
    best = std::min(best, over);
    std::this_thread::sleep_for(20ms);  // the pass after the wake turn ends
  }
  std::printf("job note to wake turn, beyond the grace    %8.3f ms  (goal under 20 ms)\n", best);
}

}  // namespace

int main() {
  (void)recovery_ms();
  wake_latency();
}
