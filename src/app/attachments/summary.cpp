/*
 * Turns the outcome of an attach action into the caller's answer: a summary, or a refusal when
 * nothing was stored and one limit explains every skipped entry. Anything stored is announced on
 * the event bus first and always leads to a summary. Refusals and summaries share the same skip
 * lists and per-reason counts, so a client reads both alike.
 */
#include "app/attachments/summary.h"

#include "app/events.h"
#include "base/json_record.h"
#include "store/attachments/record.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace corvanel::app {
namespace {

namespace attachments = store::attachments;
using attachments::AttachmentRecord;

// Tests the listed entries and those counted beyond the list. With 3 listed as too_large and 5
// beyond, all too_large, 5 == 5 holds; one more beyond for cap makes it 6 against 5. With nothing
// skipped it is true, so callers must rule that out first.
bool all_skipped_for(const AttachOutcome& outcome, attachments::SkipReason reason) {
  return std::ranges::all_of(outcome.skipped,
                             [reason](const attachments::Skipped& entry) { return entry.reason == reason; }) &&
         outcome.skipped_beyond.total() == outcome.skipped_beyond.of(reason);
}

// {"cap": 398000, ...}: every left-out entry of the action per reason, listed or not, its own
// and its folders'; only when a list is cut.
std::optional<Json> skipped_counts(const AttachOutcome& outcome) {
  if (outcome.skipped_beyond.total() == 0) return std::nullopt;
  // Starts from the unlisted counts and adds the listed entries: 10 beyond for cap, 3 listed here
  // and 2 in a folder's record give 15.
  attachments::SkipCounts counts = outcome.skipped_beyond;
  auto count = [&counts](const attachments::Skipped& entry) { counts.by_reason[static_cast<std::size_t>(entry.reason)] += 1; };
  std::ranges::for_each(outcome.skipped, count);
  for (const AttachmentRecord& record : outcome.attachments) std::ranges::for_each(record.skipped.items, count);
  Json out = Json::object();
  for (const auto& [reason, name] : attachments::json_enum_names(attachments::SkipReason{})) {
    if (counts.of(reason) != 0) out[std::string(name)] = counts.of(reason);
  }
  return out;
}

Refusal limit_refusal(std::string_view code, std::string message, const AttachOutcome& outcome) {
  Refusal refusal = refuse(RefusalKind::invalid_input, code, std::move(message));
  refusal.extra["skipped"] = base::to_json_value(outcome.skipped);
  if (auto counts = skipped_counts(outcome)) refusal.extra["skippedCounts"] = std::move(*counts);
  return refusal;
}

}  // namespace

std::expected<Json, Refusal> attach_limit_report(const EventBus& events, std::string_view chat_id,
                                                 AttachOutcome outcome, bool files_only,
                                                 std::optional<std::vector<Json>> errors) {
  const bool stored = !outcome.attachments.empty();
  if (stored) {
    publish_event(events, app_event::RecordChanged{std::string(chat_id)});
  } else if (!outcome.skipped.empty() && (!errors || errors->empty())) {
    if (files_only && all_skipped_for(outcome, attachments::SkipReason::too_large)) {
      return std::unexpected(
          limit_refusal("too_large", "nothing was attached: every file is over the 100 MB limit", outcome));
    }
    // Skips for mixed reasons match neither test and fall through to a summary with an empty
    // attachments list.
    if (all_skipped_for(outcome, attachments::SkipReason::cap)) {
      return std::unexpected(limit_refusal(
          "cap_exceeded", "nothing was attached: the attach limit (500 MB / 2,000 files) was reached", outcome));
    }
  }
  Json summary = Json::object();
  summary["attachments"] = base::to_json_value(outcome.attachments);
  summary["skipped"] = base::to_json_value(outcome.skipped);
  if (auto counts = skipped_counts(outcome)) summary["skippedCounts"] = std::move(*counts);
  // An absent list leaves the key out, while an empty one still gives "errors": [].
  if (errors) {
    Json rows = Json::array();
    for (Json& row : *errors) rows.push_back(std::move(row));
    summary["errors"] = std::move(rows);
  }
  return summary;
}

}  // namespace corvanel::app
