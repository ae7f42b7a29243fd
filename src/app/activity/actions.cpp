/*
 * Takes an abort request from the activity list, validates its id, and passes it by kind to the
 * live turns, the job lifecycle or the extraction registry. The helpers answer with a refusal or
 * an empty success, which abort_activity returns unchanged.
 */
#include "app/activity/actions.h"

#include "agents/extraction/registry.h"
#include "agents/jobs/job_lifecycle.h"
#include "app/services.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "store/job_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::app {

namespace {

// Returns a view into body, or an empty one when body is no object or the member is absent or not
// a string. Callers therefore treat a wrong type like a missing value.
std::string_view abort_text_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The trimmed id when it is a safe file id.
std::optional<std::string> abort_id(const Json& body) {
  const std::string_view id = base::trim(abort_text_member(body, "id"));
  if (id.empty() || !base::is_safe_file_id(id)) return std::nullopt;
  return std::string(id);
}

std::expected<void, Refusal> abort_turn(const Services& services, std::string_view chat_id) {
  // A turn that ended before this lookup is answered as a conflict. Success means that
  // cancellation was signalled, not that the turn has already stopped.
  auto turn = services.live_turns.find_live_turn(chat_id);
  if (!turn) return std::unexpected(refuse(RefusalKind::conflict, "not_running", "no turn is running"));
  (*turn)->cancel.cancel();
  return {};
}

std::expected<void, Refusal> abort_job(const Services& services, const std::string& job_id) {
  auto aborted = agents::jobs::abort_job(*services.agent_services, job_id);
  // An abort that was not written must not be reported as done (nor stop the job).
  if (!aborted) return std::unexpected(store_failure("the abort could not be recorded", aborted.error()));
  // The write succeeded or was not needed; what remains is to tell an unknown job from one that
  // finished before the abort came.
  switch (*aborted) {
    case agents::jobs::AbortAnswer::not_found:
      return std::unexpected(refuse(RefusalKind::not_found, "not_found", "no such job"));
    case agents::jobs::AbortAnswer::not_running:
      return std::unexpected(refuse(RefusalKind::conflict, "not_running", "the job's computation already finished"));
    case agents::jobs::AbortAnswer::aborted:
      break;
  }
  return {};
}

}  // namespace

std::expected<void, Refusal> abort_activity(const Services& services, const Json& body) {
  auto id = abort_id(body);
  if (!id) return std::unexpected(invalid_input("id is required"));
  const std::string kind(abort_text_member(body, "kind"));
  if (kind == "turn") return abort_turn(services, *id);
  if (kind == "job") return abort_job(services, *id);
  if (kind == "extraction") {
    // No result is looked at, so this kind answers success whether or not a run was going.
    agents::extraction::abort_extraction_runs(*services.extraction, *id);
    return {};
  }
  return std::unexpected(invalid_input("unknown abort kind " + kind));
}

}  // namespace corvanel::app
