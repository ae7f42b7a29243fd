/*
 * Drives background jobs through their whole life on a real store in a temporary folder: dispatch,
 * run, progress, completion, abort, acknowledgement and recovery after a restart. The stored
 * record is the shared state that decides which ending wins, and JobRunner separately tracks which
 * jobs are running now. Each ending is saved first and then told to the chat through the wake
 * hook, which the fixture records. Sub-agents are scripted, and jobs run on the runtime's threads,
 * so the tests either block on a job or poll until it is finished.
 */
#include "agents/jobs/job_lifecycle.h"

#include "agents/jobs/job_records.h"
#include "base/async/runtime.h"
#include "base/json_write.h"
#include "store/job_store.h"
#include "support/log_capture.h"
#include "support/one_engine_source.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvanel::agents::jobs {
namespace {

using namespace std::chrono_literals;
using store::JobRecord;
using store::JobStatus;

constexpr const char* kChat = "chat1";

// Polls about every millisecond for at least five seconds, then checks one last time after the
// final sleep. The predicate runs on the test's thread while jobs change the state on others, so
// it may read only atomics or data guarded elsewhere.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The smallest settings document that lets a job find its model. Tests replace it by nullopt to
// get the models_not_configured ending.
Json cheap_model_settings() {
  return Json{{"models", {{"cheap", {{"model", {{"provider", "anthropic"}, {"id", "cheap-model"}}}}}}}};
}

struct SentNote {
  std::string chat;
  WakeCargo note;
};

// A job store on a temporary folder, services whose wake hook records the notes it is given,
// an engine source that opens a scripted engine, and sub-agents that the tests script.
class JobLifecycle : public ::testing::Test {
 protected:
  // Services are built as a mutable object first and published through the fixture's handle once
  // every hook is set.
  JobLifecycle() {
    std::filesystem::create_directories(dir.path() / "jobs");
    jobs = std::make_shared<store::JobStore>(dir.path());
    auto made = std::make_shared<AgentServices>();
    made->executor = rt.executor();
    made->jobs = jobs;
    made->runner = runner;
    // Called from the runtime's threads as well as from the test's own, hence the lock around the
    // list.
    made->wake = [this](std::string chat, WakeCargo note) {
      std::lock_guard lock(mutex);
      sent.push_back({std::move(chat), std::move(note)});
    };
    // Settings are read at the time of the call, so a test may change the member between two jobs
    // without building new services.
    made->settings = [this] {
      std::lock_guard lock(mutex);
      return store::settings::settings_from_document(settings);
    };
    made->engines = std::make_shared<corvanel::testing::OneEngineSource>(
        std::make_shared<corvanel::testing::ScriptedEngine>(rt.executor()));
    auto agent = [this](JobProgressPtr progress, engine::EnginePtr, Json input) -> boost::asio::awaitable<JobOutcome> {
      // Counted before the script starts, so a test that sees the count rise knows the job has got
      // as far as its sub-agent.
      ++agent_runs;
      // The script is looked up on every run, which lets a test assign its own after the
      // constructor has finished.
      co_return co_await script(std::move(progress), std::move(input));
    };
    // The same function serves all four kinds; the kind matters only to the code that chooses a
    // sub-agent.
    made->sub_agents = std::make_shared<SubAgents>(SubAgents{agent, agent, agent, agent});
    services = made;
  }

  // Saves a job as it stands before its run begins, with activity "queued" and a fixed creation
  // time, so that a later change of the update time can be noticed.
  JobRecord store_job(std::string id, std::string kind = "research", JobStatus status = JobStatus::running) {
    JobRecord job = new_job_record(id, kind, kChat, "call-" + id, "2026-01-01T00:00:00.000Z");
    job.status = status;
    job.activity = "queued";
    job.input = Json{{"question", "why?"}};
    EXPECT_TRUE(jobs->save_job(job));
    return job;
  }
  // The outer dereference takes the read result and the inner one the record, with no check of
  // either. Use it only for an id whose record exists and can be read.
  JobRecord load(const std::string& id) { return **jobs->load_job(id); }
  // Returns a copy made under the lock, so the caller can inspect it while jobs are still adding
  // notes.
  std::vector<SentNote> notes() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // Replaces the job's file by a folder: every read and write of it fails, for root as well.
  void break_record(const std::string& id) {
    const auto path = dir.path() / "jobs" / (id + ".json");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }

  corvanel::testing::TempDir dir;
  std::shared_ptr<store::JobStore> jobs;
  std::shared_ptr<JobRunner> runner = std::make_shared<JobRunner>();
  std::mutex mutex;
  // No value means that there is no settings document at all.
  std::optional<Json> settings = cheap_model_settings();
  std::vector<SentNote> sent;
  std::atomic<int> agent_runs{0};
  // Tests that do not care about the sub-agent get this one, which succeeds at once with a small
  // brief.
  std::function<boost::asio::awaitable<JobOutcome>(JobProgressPtr, Json)> script =
      [](JobProgressPtr, Json) -> boost::asio::awaitable<JobOutcome> { co_return JobOutcome{Json{{"brief", "ok"}}, false}; };
  // After everything a job's threads touch: destroyed first, the runtime joins them before the
  // notes, the settings and the folder go, whether or not a test waited for its jobs to end.
  base::Runtime rt{2};
  AgentServicesPtr services;
};

TEST(FailedJobResult, KeepsEachKindsResultShape) {
  // Each kind's failure keeps the fields of its success, so readers of results need no second
  // shape. Values are taken from the input only when usable: an empty demo title is kept because
  // it is a string, while a numeric title or a non-object input falls back to "demo". Kinds match
  // with letter case, so "Research" gets the general error shape.
  const struct {
    std::string kind;
    Json input;
    std::string expected;
  } cases[] = {
      {"research", Json::object(), R"({"brief":"Research failed: aborted","sources":[]})"},
      {"pdf", Json{{"question", "q"}}, R"({"path":"","question":"q","brief":"PDF failed: aborted","pagesRead":[],"pagesConsulted":[]})"},
      {"demo", Json{{"title", ""}}, R"({"title":"","html":"","tested":true,"notes":"FAILED: aborted"})"},
      {"demo", Json{{"title", 3}}, R"({"title":"demo","html":"","tested":true,"notes":"FAILED: aborted"})"},
      {"demo", Json("not an object"), R"({"title":"demo","html":"","tested":true,"notes":"FAILED: aborted"})"},
      {"visual", Json(nullptr), R"({"svg":"","notes":"FAILED: aborted"})"},
      {"Research", Json::object(), R"({"error":"Research failed: aborted"})"},
      {"unknown", Json::object(), R"({"error":"unknown failed: aborted"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::encode_json_compact(failed_job_result(c.kind, c.input, "aborted")), c.expected) << c.kind;
  }
}

TEST(JobUsageSummary, TotalsOnlyTheCountsTheStepsCarry) {
  // Only two counts are set on this step; the others must be absent from the summary, not shown as
  // zero.
  store::session::CallUsage first;
  first.input_tokens = 10;
  first.output_tokens = 5;
  JobUsage usage;
  usage.steps.push_back(first);
  usage.model = "p:m";
  EXPECT_EQ(base::encode_json_compact(job_usage_summary(usage)),
            R"({"model":"p:m","totals":{"inputTokens":10,"outputTokens":5},)"
            R"("steps":[{"inputTokens":10,"outputTokens":5}],"stepCount":1,)"
            R"("lastStep":{"inputTokens":10,"outputTokens":5}})");

  store::session::CallUsage second;
  // Adding the first step's 10 to the largest 64-bit value would wrap round to 9; the total must
  // stay at the maximum instead.
  second.input_tokens = std::numeric_limits<std::uint64_t>::max();
  second.cache_write_1h_tokens = 7;
  usage.steps.push_back(second);
  const Json summary = job_usage_summary(usage);
  // The second step has no output count, so that total stays 5. Its one-hour cache write count of
  // 7 appears in the step itself but not in the totals.
  EXPECT_EQ(summary["totals"], (Json{{"inputTokens", std::numeric_limits<std::uint64_t>::max()}, {"outputTokens", 5}}));
  EXPECT_EQ(summary["lastStep"]["cacheWrite1hTokens"], 7);
  EXPECT_EQ(summary["stepCount"], 2);
  // With no steps there is no lastStep, and an unset model is left out too.
  EXPECT_EQ(base::encode_json_compact(job_usage_summary(JobUsage{})), R"({"totals":{},"steps":[],"stepCount":0})");
}

TEST_F(JobLifecycle, ASubAgentsOutcomeIsStoredAndItsNoteSentToTheChat) {
  script = [](JobProgressPtr progress, Json input) -> boost::asio::awaitable<JobOutcome> {
    // Read from the store inside the sub-agent: the activity was already saved as "starting"
    // before the sub-agent was called.
    EXPECT_EQ((*progress->services->jobs->load_job(progress->job_id))->activity, "starting");
    co_await set_job_activity(*progress, "searching");
    store::session::CallUsage usage;
    usage.input_tokens = 3;
    co_await record_job_usage(*progress, "anthropic:cheap-model", usage);
    // The question is echoed into the result, which proves that the record's stored input reached
    // the sub-agent.
    co_return JobOutcome{Json{{"brief", "found"}, {"asked", input["question"]}}, false};
  };
  store_job("job_1");
  // Blocks until the run has ended, so the record, the notes and the running set can be read below
  // without polling.
  rt.block_on(run_job(services, "job_1", std::nullopt));
  const JobRecord job = load("job_1");
  EXPECT_EQ(job.status, JobStatus::done);
  EXPECT_EQ(job.activity, "finished");
  EXPECT_EQ(*job.result, (Json{{"brief", "found"}, {"asked", "why?"}}));
  EXPECT_EQ((*job.usage)["model"], "anthropic:cheap-model");
  EXPECT_EQ((*job.usage)["stepCount"], 1);
  ASSERT_TRUE(job.delivery);
  // Handing the note to the wake hook does not settle the delivery. It stays pending, which is
  // what lets recovery queue the note again.
  EXPECT_EQ(job.delivery->status, store::DeliveryStatus::pending);
  const auto sent_notes = notes();
  ASSERT_EQ(sent_notes.size(), 1u);
  EXPECT_EQ(sent_notes[0].chat, kChat);
  EXPECT_EQ(sent_notes[0].note.custom_type, "subagent-steer");
  // The note's id is derived from the job's id, so the same job gives the same note id when
  // recovery queues it.
  EXPECT_EQ(sent_notes[0].note.id, "steer-job_1");
  EXPECT_FALSE(runner->is_running("job_1"));
}

// Every way a job fails ends it as failed with a result of its kind's shape: never left running.
TEST_F(JobLifecycle, FailuresEndTheJobFailedWithTheirTextAndCode) {
  // One row for each way to fail: an exception, an outcome marked as failed, no model, and a kind
  // without a sub-agent. An empty error or result text means that the field is not compared.
  const struct {
    std::string name;
    std::string kind;
    bool configured;
    std::function<boost::asio::awaitable<JobOutcome>(JobProgressPtr, Json)> agent;
    std::string error, code, result;
    bool agent_ran;
  } cases[] = {
      {"sub-agent throws", "research", true,
       [](JobProgressPtr, Json) -> boost::asio::awaitable<JobOutcome> {
         // The co_return that follows is never reached, but it makes the lambda a coroutine. The
         // exception is therefore raised when the job awaits it, not when the lambda is called.
         throw std::runtime_error("boom");
         co_return JobOutcome{};
       },
       std::string(kJobFailedText), std::string(kJobFailedCode),
       R"({"brief":"Research failed: the job crashed: boom","sources":[]})", true},
      {"sub-agent fails", "demo", true,
       [](JobProgressPtr, Json) -> boost::asio::awaitable<JobOutcome> {
         // The true flag marks the outcome as a failure, and its result is stored as the sub-agent
         // built it.
         co_return JobOutcome{failed_job_result("demo", Json(), "not verified"), true};
       },
       std::string(kJobFailedText), std::string(kJobFailedCode),
       R"({"title":"demo","html":"","tested":true,"notes":"FAILED: not verified"})", true},
      {"no model configured", "research", false, nullptr,
       "", "models_not_configured", "", false},
      {"unknown kind", "poem", true, nullptr, std::string(kJobFailedText), std::string(kJobFailedCode),
       R"({"error":"poem failed: unknown job kind"})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without an agent leave the previous row's script in place. That does no harm, since
    // those jobs must end before a sub-agent is called, as the run count confirms.
    if (c.agent) script = c.agent;
    settings = c.configured ? std::optional<Json>(cheap_model_settings()) : std::nullopt;
    // Reset for each row, so the check below speaks of this job alone.
    agent_runs = 0;
    const std::string id = "job_f" + std::to_string(n++);
    store_job(id, c.kind);
    rt.block_on(run_job(services, id, std::nullopt));
    const JobRecord job = load(id);
    EXPECT_EQ(job.status, JobStatus::error);
    EXPECT_EQ(job.activity, "failed");
    if (!c.error.empty()) {
      EXPECT_EQ(job.error, c.error);
    }
    EXPECT_EQ(job.error_code, c.code);
    if (!c.result.empty()) {
      EXPECT_EQ(base::encode_json_compact(*job.result), c.result);
    }
    EXPECT_EQ(agent_runs.load() > 0, c.agent_ran);
    EXPECT_FALSE(runner->is_running(id));
  }
  // Every failed job tells its chat once, including the two that never reached a sub-agent.
  EXPECT_EQ(notes().size(), std::size(cases));
}

TEST_F(JobLifecycle, AJobNoLongerRunningOrMissingIsLeftAlone) {
  // The returned copy serves as the reference for the comparison after the run.
  const JobRecord done = store_job("job_done", "research", JobStatus::done);
  rt.block_on(run_job(services, "job_done", std::nullopt));
  corvanel::testing::LogCapture log;
  rt.block_on(run_job(services, "job_missing", std::nullopt));
  // Whole serialized records are compared, so even a touched update time would fail the test.
  EXPECT_EQ(base::encode_json_compact(store::serialize_job_record(load("job_done"))),
            base::encode_json_compact(store::serialize_job_record(done)));
  EXPECT_EQ(agent_runs.load(), 0);
  EXPECT_TRUE(notes().empty());
  EXPECT_NE(log.text().find("run_job: no such job record job=job_missing"), std::string::npos) << log.text();
}

TEST_F(JobLifecycle, AbortStopsTheRunningJobAndItsLateOutcomeIsDropped) {
  script = [](JobProgressPtr progress, Json) -> boost::asio::awaitable<JobOutcome> {
    // Holds the job inside its sub-agent until the abort cancels it, then returns a successful
    // outcome that comes too late.
    co_await progress->cancel.wait();
    co_return JobOutcome{Json{{"brief", "too late"}}, false};
  };
  store_job("job_a");
  // Spawned rather than blocked on, because this thread has to issue the abort while the job is
  // running.
  base::spawn(rt.executor(), run_job(services, "job_a", std::nullopt), "job");
  ASSERT_TRUE(eventually([&] { return agent_runs.load() == 1; }));
  EXPECT_EQ(abort_job(*services, "job_a"), AbortAnswer::aborted);
  // Leaving the running set marks the end of the run, so the late outcome has been offered by the
  // time the record is read.
  ASSERT_TRUE(eventually([&] { return !runner->is_running("job_a"); }));
  const JobRecord job = load("job_a");
  EXPECT_EQ(job.status, JobStatus::error);
  EXPECT_EQ(job.error_code, "aborted_by_learner");
  // The brief returned after the cancel must not appear in the record, and the single abort note
  // shows that no completion was announced.
  EXPECT_FALSE(job.result);
  EXPECT_EQ(job.delivery->kind, store::DeliveryKind::abort);
  const auto sent_notes = notes();
  ASSERT_EQ(sent_notes.size(), 1u);
  EXPECT_EQ(sent_notes[0].note.custom_type, "subagent-abort");
  // A job that has already ended and a job that was never stored get different answers.
  EXPECT_EQ(abort_job(*services, "job_a"), AbortAnswer::not_running);
  EXPECT_EQ(abort_job(*services, "job_nope"), AbortAnswer::not_found);
}

TEST_F(JobLifecycle, AnAbortThatCannotBeSavedCancelsNothingAndTellsNoOne) {
  store_job("job_b");
  // Registered by hand, with no run behind it, so that the test holds the cancel signal itself.
  base::CancelSignal signal = runner->register_running_job("job_b");
  break_record("job_b");
  auto aborted = abort_job(*services, "job_b");
  // The abort returns an error, not one of its normal answers, when the record is unusable.
  EXPECT_FALSE(aborted);
  // The ending must be stored before anything is cancelled. Otherwise the work would stop while
  // its record still said running.
  EXPECT_FALSE(signal.is_cancelled());
  EXPECT_TRUE(notes().empty());
  // Progress and completion of a record that cannot be read are logged and change nothing.
  corvanel::testing::LogCapture log;
  JobProgress progress("job_b", kChat, services, signal);
  rt.block_on(set_job_activity(progress, "searching"));
  rt.block_on(record_job_usage(progress, "anthropic:cheap-model", store::session::CallUsage{}));
  EXPECT_FALSE(complete_job(*services, "job_b", kChat, JobOutcome{Json::object(), false}));
  EXPECT_TRUE(notes().empty());
  // Both writes met the record they could not read: named as a read, not as an update.
  const std::string logged = log.text();
  std::size_t reads = 0;
  // Counts the occurrences by searching again from one character past each match. The expected two
  // are the activity line and the usage entry; the failed completion has a message of its own,
  // checked last.
  for (auto at = logged.find("job record read failed job=job_b"); at != std::string::npos;
       at = logged.find("job record read failed job=job_b", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 2u) << logged;
  EXPECT_EQ(logged.find("job record update failed"), std::string::npos) << logged;
  EXPECT_NE(log.text().find("job completion save failed job=job_b"), std::string::npos) << log.text();
}

TEST_F(JobLifecycle, CompletionAfterAnAbortWritesNothing) {
  store_job("job_c");
  ASSERT_EQ(abort_job(*services, "job_c"), AbortAnswer::aborted);
  const JobRecord aborted = load("job_c");
  // Completion looks at the stored status, finds the job already ended and reports that it saved
  // nothing.
  EXPECT_FALSE(complete_job(*services, "job_c", kChat, JobOutcome{Json{{"brief", "x"}}, false}));
  // A fresh signal that nobody has cancelled, so it is the stored status that must hold the late
  // activity line back.
  JobProgress progress("job_c", kChat, services, base::CancelSignal());
  rt.block_on(set_job_activity(progress, "searching"));  // a late activity line revives nothing
  EXPECT_EQ(base::encode_json_compact(store::serialize_job_record(load("job_c"))),
            base::encode_json_compact(store::serialize_job_record(aborted)));
  EXPECT_EQ(notes().size(), 1u);  // the abort's note only
}

// Completion, abort and activity lines racing on one job: exactly one of the two endings is
// stored, with the one note that matches it.
TEST_F(JobLifecycle, RacingAbortCompletionAndActivityEndTheJobOnce) {
  // Repeated because thread timing decides which ending wins; every round uses a new id, so no
  // record carries over.
  for (int round = 0; round < 40; ++round) {
    const std::string id = "job_r" + std::to_string(round);
    store_job(id);
    {
      std::lock_guard lock(mutex);
      // Cleared for each round, so that the count of one below covers this job only.
      sent.clear();
    }
    JobProgress progress(id, kChat, services, base::CancelSignal());
    // Activity lines write to the same record as the two endings, so a read and a write that were
    // not kept together could bring back the running status.
    std::thread activity([&] {
      for (int i = 0; i < 5; ++i) rt.block_on(set_job_activity(progress, "step " + std::to_string(i)));
    });
    std::thread complete([&] { (void)complete_job(*services, id, kChat, JobOutcome{Json{{"brief", "b"}}, false}); });
    std::thread abort([&] { (void)abort_job(*services, id); });
    // Joining all three first makes the record and the notes final, and keeps the captured
    // progress and id alive for as long as the threads use them.
    activity.join();
    complete.join();
    abort.join();
    const JobRecord job = load(id);
    const auto sent_notes = notes();
    ASSERT_EQ(sent_notes.size(), 1u) << round;
    // Either ending is accepted, but record and note must agree. The activity has to be "finished"
    // too, since a late step line must not overwrite it.
    if (job.status == JobStatus::done) {
      EXPECT_EQ(sent_notes[0].note.custom_type, "subagent-steer");
      EXPECT_EQ(job.activity, "finished");
    } else {
      ASSERT_EQ(job.status, JobStatus::error);
      EXPECT_EQ(job.error_code, "aborted_by_learner");
      EXPECT_EQ(sent_notes[0].note.custom_type, "subagent-abort");
      EXPECT_FALSE(job.result);
    }
  }
}

TEST_F(JobLifecycle, DispatchStartsOneJobPerToolCall) {
  auto dispatcher = new_job_dispatcher(services);
  auto first = rt.block_on(dispatcher->dispatch("research", kChat, "call-9", Json{{"question", "q"}}));
  // Fatal, because the id is dereferenced from here on.
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("job_"));
  ASSERT_TRUE(eventually([&] { return load(*first).status == JobStatus::done; }));
  // The second call has another kind and an empty input but the same chat and call id. Getting the
  // first id back shows that a replay is recognised by the call, not by its contents.
  auto again = rt.block_on(dispatcher->dispatch("demo", kChat, "call-9", Json::object()));
  EXPECT_EQ(again, first);  // a replayed call answers the job it started, finished or not
  EXPECT_EQ(jobs->list_stored_jobs()->size(), 1u);
  EXPECT_EQ(agent_runs.load(), 1);
  // The replay's empty input must not replace the one the job was started with.
  EXPECT_EQ(*load(*first).input, (Json{{"question", "q"}}));
}

TEST_F(JobLifecycle, ADispatchWhoseRecordCannotBeSavedStartsNothing) {
  // With a plain file in place of the folder, no record can be written beneath it.
  std::filesystem::remove_all(dir.path() / "jobs");
  std::ofstream(dir.path() / "jobs") << "a file where the folder should be";
  auto dispatched = rt.block_on(new_job_dispatcher(services)->dispatch("research", kChat, "call-1", Json::object()));
  // The failure is returned to the caller, and no sub-agent runs for a job that has no record.
  EXPECT_FALSE(dispatched);
  EXPECT_EQ(agent_runs.load(), 0);
}

TEST_F(JobLifecycle, AcknowledgementNeedsAJobIdText) {
  store_job("job_d", "research", JobStatus::done);
  // Taken before the first acknowledgement, so that each later load can be compared with it.
  const auto before = load("job_d");
  WakeCargo note;
  // A numeric id and, after it, details that are not an object are both passed over without
  // touching the record.
  note.details = Json{{"jobId", 7}};
  ack_job_delivery(*jobs, kChat, note);
  note.details = Json::array();
  ack_job_delivery(*jobs, kChat, note);
  EXPECT_EQ(load("job_d").updated_at, before.updated_at);
  note.details = Json{{"jobId", "job_d"}};
  ack_job_delivery(*jobs, kChat, note);  // no delivery: only the time changes
  EXPECT_NE(load("job_d").updated_at, before.updated_at);
  EXPECT_FALSE(load("job_d").delivery);
}

// A registry that records what recovery queues.
class RecordingRegistry final : public JobRegistry {
 public:
  // Apart from enqueue_job_wake, the overrides do nothing or answer no, which is enough for a
  // recovery pass.
  TurnInboxHandle register_turn_inbox(std::string_view) override { return nullptr; }
  bool turn_inbox_registered(std::string_view) override { return false; }
  bool queue_steer_note(std::string_view, WakeCargo) override { return false; }
  // Flattens each wake into "chat type id", so a test can compare the whole queue, order included,
  // as plain strings.
  void enqueue_job_wake(std::string_view chat_id, WakeCargo note) override {
    queued.push_back(std::string(chat_id) + " " + note.custom_type + " " + note.id);
  }
  void drain_pending_wakes(std::string_view, const std::vector<std::string>&, bool) override {}
  void apply_background_consent(std::string_view, bool) override {}
  void request_wake_pass(std::string_view) override {}
  bool wake_task_active(std::string_view) override { return false; }
  void set_wake_starter(WakeStarter) override {}
  std::vector<std::string> queued;
};

TEST_F(JobLifecycle, AJobCountsAsRunningBeforeItsRecordIsReadSoRecoveryLeavesIt) {
  store_job("job_b");
  // Every blocking thread busy: the job's first read of its record waits.
  std::promise<void> release;
  // A shared future can be copied into every blocking task, so one set_value frees them all.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (unsigned i = 0; i < 4; ++i)
    boost::asio::post(rt.blocking_pool(), [released, &held] {
      // Counted before waiting, so a count of four means that four threads are taken.
      ++held;
      released.wait();
    });
  ASSERT_TRUE(eventually([&] { return held.load() == 4; }));
  base::spawn(rt.executor(), run_job(services, "job_b", std::nullopt), "job");
  // The record cannot have been read yet, so this holds only if the job joins the running set
  // before its first read.
  ASSERT_TRUE(eventually([&] { return runner->is_running("job_b"); }));
  // The chat exists and has no turn in flight, so nothing except the running set can keep recovery
  // from starting the job again.
  RecoveryHost host{[](std::string_view) { return ChatPresence::present; }, [](std::string_view) { return false; }};
  std::vector<std::string> respawned;
  RecordingRegistry registry;
  // The record handed over still says running and has no result, which is what an orphan looks
  // like.
  recover_orphaned_jobs(registry, {load("job_b")}, *runner, host,
                        [&](const std::string& id) { respawned.push_back(id); });
  EXPECT_TRUE(respawned.empty());
  // Needed on the way out as well: the blocked tasks would otherwise keep their threads waiting
  // for good.
  release.set_value();
  // The job leaves the running set after it has told its chat: waiting for its record alone
  // would let the test end, and the fixture's note list go, while the note is being added.
  ASSERT_TRUE(eventually([&] { return !runner->is_running("job_b"); }));
  EXPECT_EQ(load("job_b").status, JobStatus::done);
  EXPECT_EQ(notes().size(), 1u);
  // One run and one note show that the job was not started a second time.
  EXPECT_EQ(agent_runs.load(), 1);
}

TEST_F(JobLifecycle, RecoveryQueuesPendingNotesAndRespawnsOrphans) {
  // The first two rows have pending notes to queue, and the third is the one true orphan. The
  // others must each be left alone for a different reason: the chat is gone, a turn is in flight,
  // the chat's state is unknown, the job is registered as running, a result is already stored, or
  // the note was delivered.
  const struct {
    std::string id;
    std::string chat;
    JobStatus status;
    std::optional<store::Delivery> delivery;
    bool has_result;
  } records[] = {
      {"job_1done", kChat, JobStatus::done, store::Delivery{store::DeliveryKind::result, store::DeliveryStatus::pending, {}}, true},
      {"job_2abort", kChat, JobStatus::error, store::Delivery{store::DeliveryKind::abort, store::DeliveryStatus::pending, {}}, false},
      {"job_3orphan", kChat, JobStatus::running, std::nullopt, false},
      {"job_4deleted", "gone", JobStatus::running, std::nullopt, false},
      {"job_5busy", "busy", JobStatus::running, std::nullopt, false},
      {"job_6unknown", "unknown", JobStatus::running, std::nullopt, false},
      {"job_7here", kChat, JobStatus::running, std::nullopt, false},
      {"job_8result", kChat, JobStatus::running, std::nullopt, true},
      {"job_9delivered", kChat, JobStatus::done, store::Delivery{store::DeliveryKind::result, store::DeliveryStatus::delivered, {}}, true},
  };
  for (const auto& r : records) {
    JobRecord job = new_job_record(r.id, "research", r.chat, "call", "2026-01-01T00:00:00.000Z");
    job.status = r.status;
    if (r.delivery) job.delivery.emplace(*r.delivery);
    if (r.has_result) job.result = Json::object();
    ASSERT_TRUE(jobs->save_job(job));
  }
  (void)runner->register_running_job("job_7here");
  RecoveryHost host;
  // Absent and unknown are separate answers, but neither lets a job be started again in this pass.
  host.chat_exists = [](std::string_view chat) {
    if (chat == "gone") return ChatPresence::absent;
    if (chat == "unknown") return ChatPresence::unknown;
    return ChatPresence::present;
  };
  host.turn_in_flight = [](std::string_view chat) { return chat == "busy"; };
  RecordingRegistry registry;
  std::vector<std::string> spawned;
  const auto count = recover_orphaned_jobs(registry, *jobs->list_stored_jobs(), *runner, host, [&](const std::string& id) { spawned.push_back(id); });
  // Only respawned jobs are counted; the two queued notes are not part of the number.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(spawned, std::vector<std::string>{"job_3orphan"});
  // An abort is queued although it has no result, and its note keeps the same id prefix as a
  // completion; the type tells them apart.
  EXPECT_EQ(registry.queued, (std::vector<std::string>{"chat1 subagent-steer steer-job_1done",
                                                        "chat1 subagent-abort steer-job_2abort"}));
  // Nothing is saved by the pass.
  EXPECT_EQ(load("job_3orphan").status, JobStatus::running);
}

}  // namespace
}  // namespace corvanel::agents::jobs
