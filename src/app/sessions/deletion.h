#pragma once
// The deletion of a study session with everything that belongs to it only: its record, its
// job records, its attachment folder, its per-chat turn bookkeeping and its traces in the
// knowledge map ("preserve-graph": coverage and checkpoint rows only; "delete-nodes": also its
// provenance, and whatever is left without any).
//
// The deletion holds the chat's live-turn claim from its first check to its end (released on
// every path), and keeps the chat's extraction batches from registering meanwhile: no turn,
// wake turn, job dispatch or re-spawn, or extraction starts for the chat while it is being
// removed. A running extraction of the chat is stopped and waited out (100-millisecond sleeps
// on `clock`, at most 100 checks). The map is forgotten under the graph store's write lock,
// the record marked for removal under the chat store's, the attachment folder under the chat's
// attachment lock.
#include "app/refusal.h"
#include "base/async/clock.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store {
class JobStore;
}
namespace corvanel::store::attachments {
class AttachmentStore;
}
namespace corvanel::store::graph {
class GraphStore;
}
namespace corvanel::store::session {
class ChatStore;
}

namespace corvanel::app {

struct Services;

enum class DeletionMode { preserve_graph, delete_nodes };

// "preserve-graph" or "delete-nodes", exactly; otherwise invalid_input "bad_mode" "mode is
// required: preserve-graph or delete-nodes".
[[nodiscard]] std::expected<DeletionMode, Refusal> read_deletion_mode(const std::optional<std::string>& mode);

inline constexpr std::chrono::milliseconds kWindDownPause{100};
inline constexpr int kWindDownChecks = 100;

// Deletes the session and answers {"ok": true, "mode", "stats": {"coverageRows",
// "nodesRemoved", "chainsRemoved"}, "jobsRemoved", "attachmentsBytes", "graphRevision"};
// publishes chats-changed. Refusals, nothing removed:
//   not_found "unknown session"; the lookup's read failure;
//   conflict "turn_in_flight" "a turn is running";
//   conflict "jobs_running" "background jobs are running" with "jobIds";
//   store failure "the session's jobs could not be listed";
//   unavailable "extraction_winding_down" after 100 checks.
// The deletion's intent is stored before its first removal: the record becomes the session's
// removal mark (ChatStore::begin_session_removal), which names the mode; from there the
// session is neither listed nor read. Files are freed before anything is written (a full disk
// is freed this way): the record's room, the attachment folder, the job records, then the
// map's change, and the mark goes last. A failed removal step answers "your input could not be
// saved" (what was removed before it stays removed). While the mark stays (a failure, a
// crash), deleting the session again finishes it in the mode asked then, answering as a
// deletion does with "attachmentsBytes" 0 (the record that held the total is gone), or
// conflict "deletion_in_flight" "the session is being deleted" while another deletion of it
// runs; the start finishes it otherwise (finish_session_deletions_at_start). A folder of
// attachments that cannot be removed is logged and does not fail the deletion (the start
// removes it).
boost::asio::awaitable<std::expected<Json, Refusal>> delete_session(std::shared_ptr<Services> services,
                                                                   std::string chat_id, DeletionMode mode,
                                                                   const base::Clock& clock);

// Before the first request (no deletion, turn or attach action runs yet): finishes every
// session deletion a crash stopped after its removal mark, in the mode the mark names: the
// record (should one have been written again after the mark), the attachment folder, the job
// records, the chat's traces in the knowledge map, then the mark. Blocking file work: run it
// on the blocking pool. Failures are logged and the mark left for the next start or deletion.
void finish_session_deletions_at_start(const store::session::ChatStore& chats,
                                       const store::attachments::AttachmentStore& attachments,
                                       const store::JobStore& jobs, const store::graph::GraphStore& graph);

}  // namespace corvanel::app
