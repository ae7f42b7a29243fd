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
#include "store/session/chat_write.h"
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

  // False when a turn of the chat holds its claim. The claim says the chat is being deleted,
  // which is what a message refused for it is told.
  bool take() {
    if (!services_->live_turns.begin_live_turn(chat_id_, turns::ClaimHolder::deletion)) return false;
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

// What removing a marked session removed.
struct MarkedRemoval {
  std::size_t jobs_removed = 0;
  store::graph::ForgottenChat forgotten;
};

// The steps after the session's removal mark and its attachment folder: the job records, then
// the knowledge map, then the mark. Each step finds what an earlier try removed gone, so a
// try that stopped anywhere (a crash, a failure) is finished by running them again.
std::expected<MarkedRemoval, store::StoreError> remove_rest_of_marked_session(const store::session::ChatStore& chats,
                                                                              const store::JobStore& jobs,
                                                                              const store::graph::GraphStore& graph,
                                                                              const std::string& chat_id,
                                                                              bool delete_nodes) {
  MarkedRemoval removed;
  auto jobs_removed = jobs.delete_jobs_for_chat(chat_id);
  if (!jobs_removed) return std::unexpected(std::move(jobs_removed.error()));
  removed.jobs_removed = *jobs_removed;
  // Counted under the graph's write lock, by the change itself.
  auto forgotten = store::graph::forget_chat_in_graph(graph, chat_id, delete_nodes);
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  removed.forgotten = *forgotten;
  chats.end_session_removal(chat_id);
  return removed;
}

// The removal steps, on the blocking pool; the first failure ends it. The deletion's intent
// goes first, in the session's removal mark (a rename: no room needed), so that whatever stops
// it later (a crash, a failure) leaves a deletion the start or a repeated deletion finishes in
// the mode asked, and the session is gone for every other route from there. Files are freed
// before anything is written (on a full disk the map's files cannot be replaced until the
// session's own are gone): the record's room with the mark, the attachment folder, the job
// records, and the knowledge map last.
std::expected<Json, Refusal> remove_session(Services& services, const std::string& chat_id, DeletionMode mode,
                                            std::uint64_t attachments_bytes) {
  const store::graph::GraphStore& graph = *services.graph;
  const bool delete_nodes = mode == DeletionMode::delete_nodes;
  {
    // The caller holds the chat's attachment lock (an attachment action holds it throughout,
    // then the chat's write lock: the same order here, so none is half done across the removal).
    {
      auto chats_held = services.chats->lock(chat_id);
      auto marked = services.chats->begin_session_removal(chat_id, delete_nodes);
      if (!marked) return std::unexpected(input_not_saved(marked.error()));
      if (!*marked) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
    }
    if (auto folder = services.attachments->remove_attachment_dir(chat_id); !folder) {
      log::warn(kDeletionLog, "session attachments could not be removed chat={} error={}", chat_id,
                folder.error().text());
    }
  }
  auto removed = remove_rest_of_marked_session(*services.chats, *services.jobs, graph, chat_id, delete_nodes);
  if (!removed) return std::unexpected(input_not_saved(removed.error()));

  Json stats = Json::object();
  stats["coverageRows"] = removed->forgotten.coverage_rows;
  stats["nodesRemoved"] = removed->forgotten.nodes_removed;
  stats["chainsRemoved"] = removed->forgotten.chains_removed;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["mode"] = delete_nodes ? "delete-nodes" : "preserve-graph";
  answer["stats"] = std::move(stats);
  answer["jobsRemoved"] = static_cast<std::uint64_t>(removed->jobs_removed);
  answer["attachmentsBytes"] = attachments_bytes;
  answer["graphRevision"] = store::graph::graph_revision(graph);
  return answer;
}

// What the deletion works on: the stored session, or the removal mark of a deletion that
// stopped part way (its record, and with it the recorded attachment total, is gone: 0).
struct DeletionTarget {
  std::uint64_t attachments_bytes = 0;
  bool marked = false;
};

// A record that is there but cannot be read (torn JSON, another session's id inside) is still
// the session's: it is deleted with everything of it, and nothing of it needs reading for that.
std::expected<DeletionTarget, Refusal> find_deletion_target(const store::session::ChatStore& chats,
                                                            const std::string& chat_id) {
  auto loaded = chats.load_session(chat_id);
  if (loaded && *loaded) return DeletionTarget{.attachments_bytes = (*loaded)->attachments_bytes};
  if (!loaded && loaded.error().kind() == store::StoreError::Kind::corrupt) {
    log::warn(kDeletionLog, "deleting a session whose record cannot be read chat={} error={}", chat_id,
              loaded.error().text());
    return DeletionTarget{};
  }
  auto session = find_session(chats, chat_id);  // the lookup's refusal
  if (session) return DeletionTarget{.attachments_bytes = session->attachments_bytes};
  if (session.error().kind != RefusalKind::not_found) return std::unexpected(std::move(session.error()));
  auto removal = chats.session_removal(chat_id);
  if (!removal) return std::unexpected(store_failure("the session could not be read", removal.error()));
  if (!*removal) return std::unexpected(std::move(session.error()));
  return DeletionTarget{.marked = true};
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
  auto lookup = [services, chat_id] { return find_deletion_target(*services->chats, chat_id); };
  auto target = co_await base::run_blocking(std::move(lookup));
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::uint64_t attachments_bytes = target->attachments_bytes;

  ChatHold hold(services, chat_id);
  if (!hold.take()) {
    // A marked session runs no turn: its claim is another deletion's.
    if (target->marked) {
      co_return std::unexpected(refuse(RefusalKind::conflict, "deletion_in_flight", "the session is being deleted"));
    }
    co_return std::unexpected(refuse(RefusalKind::conflict, "turn_in_flight", "a turn is running"));
  }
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
  auto answer = co_await store::session::run_chat_write(services->chats, chat_id, std::move(remove));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  services->live_turns.forget_chat_turn_state(chat_id);
  hold.release();
  // Notes queued for the chat are dropped by its wake task, which finds the chat gone.
  if (services->job_registry) services->job_registry->request_wake_pass(chat_id);
  publish_event(services->events, app_event::ChatsChanged{});
  co_return std::move(*answer);
}

void finish_session_deletions_at_start(const store::session::ChatStore& chats,
                                       const store::attachments::AttachmentStore& attachments,
                                       const store::JobStore& jobs, const store::graph::GraphStore& graph) {
  auto left = chats.session_removals_left();
  if (!left) {
    log::warn(kDeletionLog, "the session deletions a crash stopped could not be listed error={}", left.error().text());
    return;
  }
  for (const auto& removal : *left) {
    const std::string& chat_id = removal.chat_id;
    log::warn(kDeletionLog, "finishing the deletion of a session that a crash stopped chat={} mode={}", chat_id,
              removal.delete_nodes ? "delete-nodes" : "preserve-graph");
    {
      auto chats_held = chats.lock(chat_id);
      auto marked = chats.begin_session_removal(chat_id, removal.delete_nodes);
      if (!marked) {
        log::warn(kDeletionLog, "a stopped session deletion could not be finished chat={} error={}", chat_id,
                  marked.error().text());
        continue;
      }
      if (!*marked) continue;
    }
    if (auto folder = attachments.remove_attachment_dir(chat_id); !folder) {
      log::warn(kDeletionLog, "session attachments could not be removed chat={} error={}", chat_id,
                folder.error().text());
    }
    if (auto removed = remove_rest_of_marked_session(chats, jobs, graph, chat_id, removal.delete_nodes); !removed) {
      log::warn(kDeletionLog, "a stopped session deletion could not be finished chat={} error={}", chat_id,
                removed.error().text());
    }
  }
}

}  // namespace corvanel::app
