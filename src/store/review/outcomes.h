#pragma once
// The graded outcomes a review session's transcript shows, read again in full after every turn
// of the session: open responses graded by grade_response or dismissed, and practice problems
// closed by conclude. Applying them (record_review_grade with the key "<chat id>:<call id>",
// and the sitting's results by node and attempt) changes nothing that was applied before.
#include "store/review/sitting.h"
#include "store/session/record.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanel::store::review {

// The outcomes in transcript order, at most two per proposition of the sitting (attempt 1 and
// 2), each with the tool call that produced it and its tool result's timestamp. Only the tool
// calls of valid turns count, and only calls with a result that is not an error. None when
// the record has no sitting.
std::vector<ReviewEvent> derive_review_events(const session::SessionRecord& record);

// Outcomes so far per proposition id.
using ReviewOutcomeCounters = std::unordered_map<std::string, std::uint32_t>;

// Appends one outcome when the proposition is one of the sitting's (exact comparison) and it
// is its first or second; later ones and propositions outside the sitting are ignored.
void push_review_event(std::span<const std::string> sitting_node_ids, ReviewOutcomeCounters& counters,
                       std::string_view node_id, ReviewGrade grade, std::string_view call_id,
                       const std::optional<std::string>& at, std::vector<ReviewEvent>& out);

}  // namespace corvanel::store::review
