#include "app/attachments/summary.h"

#include "app/events.h"
#include "base/json_record.h"
#include "store/attachments/record.h"

#include <algorithm>
#include <utility>

namespace corvanel::app {
namespace {

namespace attachments = store::attachments;

bool all_skipped_for(const std::vector<attachments::Skipped>& skipped, attachments::SkipReason reason) {
  return std::ranges::all_of(skipped, [reason](const attachments::Skipped& entry) { return entry.reason == reason; });
}

Refusal limit_refusal(std::string_view code, std::string message, const std::vector<attachments::Skipped>& skipped) {
  Refusal refusal = refuse(RefusalKind::invalid_input, code, std::move(message));
  refusal.extra["skipped"] = base::to_json_value(skipped);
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
    if (files_only && all_skipped_for(outcome.skipped, attachments::SkipReason::too_large)) {
      return std::unexpected(limit_refusal("too_large", "nothing was attached: every file is over the 100 MB limit",
                                           outcome.skipped));
    }
    if (all_skipped_for(outcome.skipped, attachments::SkipReason::cap)) {
      return std::unexpected(limit_refusal(
          "cap_exceeded", "nothing was attached: the attach limit (500 MB / 2,000 files) was reached", outcome.skipped));
    }
  }
  Json summary = Json::object();
  summary["attachments"] = base::to_json_value(outcome.attachments);
  summary["skipped"] = base::to_json_value(outcome.skipped);
  if (errors) {
    Json rows = Json::array();
    for (Json& row : *errors) rows.push_back(std::move(row));
    summary["errors"] = std::move(rows);
  }
  return summary;
}

}  // namespace corvanel::app
