#pragma once
// The admission of a learner's message (POST /api/chat): the session, the input's first
// check and the engine; the chat's turn slot (a long conversation is compacted first, under
// the claim); the last check and the append under the chat's write lock; then the import of
// attachments marked for the notes, subject inference and the turn itself, detached.
//
//   auto admitted = co_await admit_chat_message(services, chat_id, std::move(body));
//   if (!admitted) ... the refusal
//   admitted->turn_started   // false: recorded without a turn (record-changed published)
#include "app/attachments/import.h"
#include "app/refusal.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace corvanel::app {

struct Services;

struct AdmittedMessage {
  bool turn_started = true;
  std::vector<AttachmentImportRow> imports;  // the imports started for the message's attachments
};

// `body` holds the `input` (and the message's `quote`, `intent` and `attachments`). Runs on
// the runtime; its store work goes to the blocking pool. Refusals: not_found "unknown
// session"; the input's invalid_input; the engine's unavailable refusal; conflict
// turn_in_flight; a store failure "your input could not be saved".
[[nodiscard]] boost::asio::awaitable<std::expected<AdmittedMessage, Refusal>> admit_chat_message(
    std::shared_ptr<Services> services, std::string chat_id, Json body);

}  // namespace corvanel::app
