#pragma once
// What the learner changes of a stored session in place: its title and its own model choice.
// Each change is one read-change-write of the record under the chat's write lock, and touches
// no other field (updatedAt included). Both read and write files: a task runs them through
// store::session::run_chat_write, so that no pool thread waits for the lock.
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace corvanel::app {

struct Services;

// The body's "title", trimmed of white space; invalid_input "title must be non-empty after
// trim" when it is missing, not a string or blank.
[[nodiscard]] std::expected<std::string, Refusal> read_session_title(const Json& body);

// Stores the title with the title source "user" and publishes chats-changed. Refusals:
// not_found "unknown session"; the read failure of the lookup; "your input could not be saved"
// when the write fails.
[[nodiscard]] std::expected<void, Refusal> rename_session(const Services& services, std::string_view chat_id,
                                                          const std::string& title);

// Replaces the session's model settings with those the body names ({} or {"model": null}
// with no level clears them) and answers {"settings": <stored settings or null>}. The model
// must be one the model list offers; a thinking level is clamped to what the model (the
// body's, else the session's effective one) supports. Refusals: not_found "unknown session"
// (checked before the body); invalid_input "the body must be the complete settings object",
// "unknown model <provider>:<id>; supported: ...", "unknown thinking level "<text>";
// supported: off, minimal, low, medium, high, xhigh, max"; the lookup's read failure; "your
// input could not be saved" when the write fails. Publishes nothing.
[[nodiscard]] std::expected<Json, Refusal> change_session_settings(const Services& services,
                                                                  std::string_view chat_id, const Json& body);

}  // namespace corvanel::app
