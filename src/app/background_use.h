#pragma once
// Whether model work the learner did not ask for may run for a chat now: its title, its
// subject, the wake turn that brings a finished job's result, the compaction after a turn.
// Every such caller asks here and skips its work on false.
//
// The chat's model (its own settings when they name a provider, else the `strong` slot) decides:
// on the ChatGPT plan ("chatgpt-subscription") the work runs only while that connection is
// ready and the learner has not refused background use (a question never answered counts as
// consent); any other provider, and no model configured at all, allows it (opening the work's
// own model refuses what cannot run). A chat without a record, or whose record cannot be read
// (corrupt, unsafe id), is judged by the `strong` slot alone. Once the state is gone (the core
// is shutting down): false.
//
// Reads the chat and settings.json: call it on the blocking pool. Nothing is cached or written.
#include "store/session/model_settings.h"

#include <memory>
#include <optional>
#include <string_view>

namespace corvanel::app {

struct Services;

bool background_use_allowed(const std::weak_ptr<const Services>& state, std::string_view chat_id);

// The same for a caller that has just loaded the chat's record: its own model settings (none
// when the record has none).
bool background_use_allowed(const Services& state,
                            const std::optional<store::session::SessionModelSettings>& chat_settings);

}  // namespace corvanel::app
