#include "api/routes/activity.h"

#include "api/route.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/unicode.h"

namespace corvanel::api {

namespace {

std::string_view text_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The trimmed id when it is a safe file id.
std::optional<std::string> abort_id(const Json& body) {
  const std::string_view id = base::trim(text_member(body, "id"));
  if (id.empty() || !base::is_safe_file_id(id)) return std::nullopt;
  return std::string(id);
}

RouteResult ok() { return net::Response::json(200, Json{{"ok", true}}); }

RouteResult abort_turn(AppState& state, std::string_view chat_id) {
  auto turn = state.live_turns.find_live_turn(chat_id);
  if (!turn) return std::unexpected(api_error(ApiStatus::conflict, "not_running", "no turn is running"));
  (*turn)->cancel.cancel();
  return ok();
}

// Marks the job aborted in its record, so that its runner's late result cannot overwrite the
// abort; the job store's notifier publishes jobs-changed for the saved record.
RouteResult abort_job(const store::JobStore& jobs, const std::string& job_id) {
  bool aborted = false;
  auto updated = jobs.update_job(job_id, [&aborted](store::JobRecord& job) {
    aborted = store::mark_job_aborted(job, base::now_iso_timestamp());
    return aborted;
  });
  // An abort that was not written must not be reported as done.
  if (!updated) return std::unexpected(store_failure_error("the abort could not be recorded", updated.error()));
  if (!*updated) return std::unexpected(api_error(ApiStatus::not_found, "not_found", "no such job"));
  if (!aborted) {
    return std::unexpected(api_error(ApiStatus::conflict, "not_running", "the job's computation already finished"));
  }
  return ok();
}

}  // namespace

net::Handler abort_activity_route(const std::shared_ptr<AppState>& state) {
  return api_route([state](net::Request& request) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    // The id is checked before the kind is looked at.
    auto id = abort_id(*body);
    if (!id) co_return std::unexpected(api_error_plain(ApiStatus::bad_request, "id is required"));
    const std::string kind(text_member(*body, "kind"));
    if (kind == "turn") co_return abort_turn(*state, *id);
    if (kind == "job") {
      auto abort = [jobs = state->jobs, job_id = *id] { return abort_job(*jobs, job_id); };
      co_return co_await base::run_blocking(std::move(abort));
    }
    if (kind == "extraction") {
      agents::extraction::abort_extraction_runs(*state->extraction, *id);
      co_return ok();
    }
    co_return std::unexpected(api_error_plain(ApiStatus::bad_request, "unknown abort kind " + kind));
  });
}

}  // namespace corvanel::api
