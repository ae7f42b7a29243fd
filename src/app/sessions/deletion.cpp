#include "app/sessions/deletion.h"

#include "agents/extraction/registry.h"
#include "agents/jobs/job_registry.h"
#include "agents/jobs/job_services.h"
#include "app/activity/rows.h"
#include "app/event_bus.h"
#include "app/services.h"
#include "app/sessions/actions.h"
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "store/attachments/store.h"
#include "store/graph/removal.h"
#include "store/graph/store.h"
#include "store/job_store.h"
#include "store/session/store.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace corvanel::app {

namespace {

constexpr std::string_view kDeletionLog = "corvanel_api::routes::chats";

// The deletion's hold on the chat: its live-turn claim and the extraction hold, both given
// back when the hold goes, whatever path the deletion took.
class ChatHold {
 public:
  ChatHold(std::shared_ptr<Services> services, std::string chat_id)
      : services_(std::move(services)), chat_id_(std::move(chat_id)) {}
  ChatHold(const ChatHold&) = delete;
  ChatHold& operator=(const ChatHold&) = delete;
  ~ChatHold() { release(); }

  // False when a turn of the chat holds its claim.
  bool take() {
    if (!services_->live_turns.begin_live_turn(chat_id_)) return false;
    claimed_ = true;
    if (services_->extraction) held_extraction_ = agents::extraction::hold_extraction_source(*services_->extraction, chat_id_);
    return true;
  }
  void release() {
    if (held_extraction_) agents::extraction::release_extraction_source(*services_->extraction, chat_id_);
    held_extraction_ = false;
    if (claimed_) services_->live_turns.end_live_turn(chat_id_);
    claimed_ = false;
  }

 private:
  std::shared_ptr<Services> services_;
  std::string chat_id_;
  bool claimed_ = false;
  bool held_extraction_ = false;
};

// Whether the chat's stored jobs include one whose task runs in this process. A listing that
// fails refuses: the deletion cannot tell that nothing runs.
std::expected<void, Refusal> jobs_idle(const Services& services, const std::string& chat_id) {
  auto jobs = services.jobs->list_jobs_for_chat(chat_id);
  if (!jobs) return std::unexpected(store_failure("the session's jobs could not be listed", jobs.error()));
  const auto runner = services.job_runner;
  auto is_running = [&runner](std::string_view id) { return runner && runner->is_running(std::string(id)); };
  std::vector<std::string> running = running_job_ids(is_running, *jobs);
  if (running.empty()) return {};
  Refusal busy = refuse(RefusalKind::conflict, "jobs_running", "background jobs are running");
  busy.extra["jobIds"] = Json(std::move(running));
  return std::unexpected(std::move(busy));
}

bool extraction_of_chat_listed(const Services& services, std::string_view chat_id) {
  return services.extraction && agents::extraction::extraction_running(*services.extraction, chat_id);
}

// The removal steps, on the blocking pool; the first failure ends it. Files are freed before
// anything is written (on a full disk the map's files cannot be replaced until the session's
// own are gone), in an order a crash anywhere leaves consistent: the job records first (the
// session stands and can be deleted again), then the session record, which names the
// attachment copies, before the copies (a folder no record names is removed at the next
// start), and the knowledge map last.
std::expected<Json, Refusal> remove_session(Services& services, const std::string& chat_id, DeletionMode mode,
                                            std::uint64_t attachments_bytes) {
  const store::graph::GraphStore& graph = *services.graph;
  auto jobs_removed = services.jobs->delete_jobs_for_chat(chat_id);
  if (!jobs_removed) return std::unexpected(input_not_saved(jobs_removed.error()));
  {
    // The caller holds the chat's attachment lock (an attachment action holds it throughout,
    // then the store's write lock: the same order here, so none is half done across the removal).
    {
      auto chats_held = services.chats->lock();
      if (auto deleted = services.chats->delete_session(chat_id); !deleted) {
        return std::unexpected(input_not_saved(deleted.error()));
      }
    }
    if (auto folder = services.attachments->remove_attachment_dir(chat_id); !folder) {
      log::warn(kDeletionLog, "session attachments could not be removed chat={} error={}", chat_id,
                folder.error().text());
    }
  }
  // Counted under the graph's write lock, by the change itself.
  auto forgotten = store::graph::forget_chat_in_graph(graph, chat_id, mode == DeletionMode::delete_nodes);
  if (!forgotten) return std::unexpected(input_not_saved(forgotten.error()));

  Json stats = Json::object();
  stats["coverageRows"] = forgotten->coverage_rows;
  stats["nodesRemoved"] = forgotten->nodes_removed;
  stats["chainsRemoved"] = forgotten->chains_removed;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["mode"] = mode == DeletionMode::delete_nodes ? "delete-nodes" : "preserve-graph";
  answer["stats"] = std::move(stats);
  answer["jobsRemoved"] = static_cast<std::uint64_t>(*jobs_removed);
  answer["attachmentsBytes"] = attachments_bytes;
  answer["graphRevision"] = store::graph::graph_revision(graph);
  return answer;
}

}  // namespace

std::expected<DeletionMode, Refusal> read_deletion_mode(const std::optional<std::string>& mode) {
  if (mode == "preserve-graph") return DeletionMode::preserve_graph;
  if (mode == "delete-nodes") return DeletionMode::delete_nodes;
  return std::unexpected(
      refuse(RefusalKind::invalid_input, "bad_mode", "mode is required: preserve-graph or delete-nodes"));
}

boost::asio::awaitable<std::expected<Json, Refusal>> delete_session(std::shared_ptr<Services> services,
                                                                   std::string chat_id, DeletionMode mode,
                                                                   const base::Clock& clock) {
  auto lookup = [services, chat_id] { return find_session(*services->chats, chat_id); };
  auto session = co_await base::run_blocking(std::move(lookup));
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::uint64_t attachments_bytes = session->attachments_bytes;

  ChatHold hold(services, chat_id);
  if (!hold.take()) co_return std::unexpected(refuse(RefusalKind::conflict, "turn_in_flight", "a turn is running"));
  // Nothing new starts for the chat from here on; what already runs is refused or waited out.
  auto check_jobs = [services, chat_id] { return jobs_idle(*services, chat_id); };
  auto idle = co_await base::run_blocking(check_jobs);
  if (!idle) co_return std::unexpected(std::move(idle.error()));

  if (services->extraction) agents::extraction::abort_extraction_runs(*services->extraction, chat_id);
  for (int checks = 0;; ++checks) {
    if (checks == kWindDownChecks) {
      co_return std::unexpected(refuse(RefusalKind::unavailable, "extraction_winding_down",
                                       "the session's extraction run is still winding down; retry shortly"));
    }
    if (!extraction_of_chat_listed(*services, chat_id)) break;
    co_await clock.sleep_for(kWindDownPause);
  }
  // A job that finished or was aborted meanwhile is no longer running; one cannot have started.
  idle = co_await base::run_blocking(check_jobs);
  if (!idle) co_return std::unexpected(std::move(idle.error()));

  // Waited for as a task, never on a pool thread: an upload of the chat holds it for its whole body.
  const auto attachment_lock = services->attachments->attachment_lock_for(chat_id);
  const auto attachments_held = co_await attachment_lock->lock();
  auto remove = [services, chat_id, mode, attachments_bytes] {
    return remove_session(*services, chat_id, mode, attachments_bytes);
  };
  auto answer = co_await base::run_blocking(std::move(remove));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  services->live_turns.forget_chat_turn_state(chat_id);
  hold.release();
  // Notes queued for the chat are dropped by its wake task, which finds the chat gone.
  if (services->job_registry) services->job_registry->request_wake_pass(chat_id);
  publish_event(services->events, app_event::ChatsChanged{});
  co_return std::move(*answer);
}

}  // namespace corvanel::app
