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
// the record removed under the chat store's, the attachment folder under the chat's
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
// Files are freed before anything is written (a full disk is freed this way): the job records,
// the record, the attachment folder, then the map's change. A failed removal step answers
// "your input could not be saved" (what was removed before it stays removed; until the record
// is gone, repeating the deletion goes on from there; the map's change comes after it, and
// rows it could not drop stay). A folder of attachments that cannot be removed is logged and
// does not fail the deletion (the start removes it).
boost::asio::awaitable<std::expected<Json, Refusal>> delete_session(std::shared_ptr<Services> services,
                                                                   std::string chat_id, DeletionMode mode,
                                                                   const base::Clock& clock);

}  // namespace corvanel::app
