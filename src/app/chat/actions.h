#pragma once
// The learner's small inputs about a chat besides messages: a steering note for the running
// turn, a question or the practice problem closed unanswered (parked while a turn runs, so
// that the turn's own save cannot overwrite it), and a demo or visual artifact's inversion
// flag. Each takes the request's `input` (null when absent) after the chat's existence is
// checked, and reads or writes the chat's file: run them on the blocking pool.
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <string_view>

namespace corvanel::app {

struct Services;

// Queues the note {"type": "steer", "id", "text"} for the chat's running turn; conflict
// not_running when no turn runs. The note is written into the chat's record (as the learner's
// message) before it is queued, so an answer of success means it outlasts a crash; the chat's
// write lock is taken (lent by run_chat_write) and a failed save is the input-not-saved refusal.
[[nodiscard]] std::expected<void, Refusal> steer_turn(Services& services, std::string_view chat_id, const Json& input);

enum class Dismissal { written, parked };
// Writes the dismissal now (and publishes record-changed), or parks it for the running turn.
[[nodiscard]] std::expected<Dismissal, Refusal> dismiss_in_chat(Services& services, std::string_view chat_id,
                                                                const Json& input);

// Sets the `inverted` flag of the chat's demo or visual artifact note `input.messageId`.
[[nodiscard]] std::expected<void, Refusal> set_artifact_inversion(Services& services, std::string_view chat_id,
                                                                  const Json& input);

}  // namespace corvanel::app
