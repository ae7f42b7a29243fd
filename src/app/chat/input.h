#pragma once
// What the learner sends into a session through POST /api/chat, checked against the stored
// session: the `input` record (with the body's `quote` and `intent`) and the attachments the
// message sends. Both checks are pure: they build the transcript messages the input adds and
// decide whether it starts a model turn, and write nothing. Every call mints fresh ids and
// takes the time afresh, so only the messages of the last call (the one under the chat's
// write lock, in `append_learner_input`) are stored.
//
//   auto admission = validate_chat_input(session, body, body["input"]);
//   if (!admission) return std::unexpected(admission.error());   // invalid_input
//   if (admission->starts_turn) ... claim the chat's turn
#include "app/refusal.h"
#include "base/json.h"
#include "store/session/record.h"
#include "store/session/store.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::app {

namespace turns {
class LiveTurnRegistry;
}

// One attachment the message sends, in request order.
struct AttachmentChoice {
  std::string id;
  bool import_to_notes = false;  // the request's `importToNotes` is exactly true
  bool operator==(const AttachmentChoice&) const = default;
};

struct ChatInputAdmission {
  // To append in this order (may be empty); practice sessions lead with the messages that
  // close a problem the learner dismissed.
  std::vector<store::session::StoredMessage> messages;
  // False: the input is recorded without a turn (an answer while another question of the
  // same step still waits).
  bool starts_turn = true;
  bool retry = false;  // the input asks for the failed last reply to be produced again
};

// Every refusal is invalid_input with the learner-facing text (and code where the page branches).
[[nodiscard]] std::expected<ChatInputAdmission, Refusal> validate_chat_input(const store::session::SessionRecord& session,
                                                                const Json& body, const Json& input);

// The body's `attachments`: each must name an unsent attachment of the session, once, and
// ride a "text" input. `input_type` is the text of `input.type` (empty when missing).
[[nodiscard]] std::expected<std::vector<AttachmentChoice>, Refusal> validate_input_attachments(
    const store::session::SessionRecord& session, const Json& body, std::string_view input_type);

struct StoredInput {
  // As saved, with the input in its transcript; shared with the chat store's keep (it never
  // changes): a turn works on its own copy.
  std::shared_ptr<const store::session::SessionRecord> session;
  bool starts_turn = true;
  bool retry = false;
  std::vector<AttachmentChoice> attachments;
};
// The chat was deleted (or written by a newer build) before the input could be stored.
struct SessionGone {};
using AppendResult = std::variant<StoredInput, SessionGone>;

// Takes the chat's turn slot for an input that starts a turn (or answers that the caller
// already holds it): nothing, or the refusal when another holds it (claim_refusal).
using TurnClaim = std::function<std::optional<Refusal>()>;

// Under the chat's write lock: loads the chat, checks the input again, appends its
// messages, marks the attachments it sends as sent, stamps `updatedAt` and saves. Blocking.
// `earlier`, the chat as the caller read it, spares the parse when the file is unchanged.
// An input that starts a turn by this last check is stored only once `claim_turn` took the
// slot, so an input is never stored and then refused for a running turn: on its refusal
// nothing is written and the answer is that refusal. Failures: the validator's refusal; a
// store failure as "your input could not be saved" with its cause.
[[nodiscard]] std::expected<AppendResult, Refusal> append_learner_input(const store::session::ChatStore& chats,
                                                           std::string_view chat_id, const Json& body,
                                                           const Json& input, const TurnClaim& claim_turn,
                                                           std::optional<store::session::SessionSnapshot> earlier = {});

// conflict turn_in_flight "a turn is already running for this session".
Refusal turn_in_flight_refusal();
// The refusal of a claim on the chat's turn slot that another holds: turn_in_flight_refusal,
// or, while the chat's deletion holds it, conflict turn_in_flight "the chat is being deleted".
Refusal claim_refusal(const turns::LiveTurnRegistry& turns, std::string_view chat_id);

}  // namespace corvanel::app
