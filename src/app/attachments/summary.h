#pragma once
// The answer of an attach action (an upload or an attach by paths), built once the action's
// blocking step has finished and its records are saved:
//
//   {"attachments": [records], "skipped": [{"path", "reason"}], "errors": [{"path", "error"}]}
//
// "errors" only for an attach by paths (even when empty). "skipped" lists the first left-out
// files (kMaxActionSkipped), a folder record's own "skipped" its first left-out members
// (kMaxFolderSkipped); when either list was cut, "skippedCounts" follows and counts every
// left-out entry of the action per reason ({"cap": 398000}), listed or not, the folders'
// members with the files. An action that stored nothing and
// whose every skipped file hit the same limit is refused instead, with the skipped list (and
// its counts):
//   invalid_input "too_large" "nothing was attached: every file is over the 100 MB limit"
//       (only when the action named files alone: a folder's skipped member is no whole file);
//   invalid_input "cap_exceeded" "nothing was attached: the attach limit (500 MB / 2,000 files)
//       was reached".
// An action that stored something announces record-changed for the chat.
#include "app/attachments/changes.h"
#include "app/event_bus.h"
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::app {

[[nodiscard]] std::expected<Json, Refusal> attach_limit_report(const EventBus& events, std::string_view chat_id,
                                                               AttachOutcome outcome, bool files_only,
                                                               std::optional<std::vector<Json>> errors);

}  // namespace corvanel::app
