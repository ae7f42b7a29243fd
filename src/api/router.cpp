/*
 * Turns one table of pattern, method and factory into the application's HTTP handler. build_router
 * walks the rows, has each factory make a handler for the state, sets a fallback and wraps
 * everything in two layers. A request meets the origin policy first, then the authentication, then
 * its route or the fallback. The fallback answers API paths with a JSON 404 and hands other paths
 * to the file server. The table is constant, so a route is added as a row, and its factory runs
 * once while the router is built, not per request.
 */
#include "api/router.h"

#include "api/remote/layers.h"
#include "api/route.h"
#include "api/routes/activity.h"
#include "api/routes/annotations.h"
#include "api/routes/app_events.h"
#include "api/routes/attachment_delete.h"
#include "api/routes/attachments.h"
#include "api/routes/chat.h"
#include "api/routes/chat_inputs.h"
#include "api/routes/chat_subject.h"
#include "api/routes/chat_stream.h"
#include "api/routes/chats.h"
#include "api/routes/claude_code.h"
#include "api/routes/cram.h"
#include "api/routes/custom_endpoint.h"
#include "api/routes/exports.h"
#include "api/routes/graph.h"
#include "api/routes/integrations.h"
#include "api/routes/jobs.h"
#include "api/routes/keys.h"
#include "api/routes/models.h"
#include "api/routes/remote.h"
#include "api/routes/review.h"
#include "api/routes/security.h"
#include "api/routes/settings.h"
#include "api/routes/subjects.h"
#include "api/routes/subscriptions.h"
#include "api/routes/updates.h"
#include "api/staticfiles.h"
#include "net/router.h"

#include <utility>

namespace corvanel::api {

namespace {

// 2^31 - 1, the largest signed 32-bit value. It is used by the row that uploads attachments; the
// row that attaches from paths names no limit of its own.
constexpr std::uint64_t kAttachmentUploadLimit = 2'147'483'647;
// 64 * 1024 * 1024, used by the graph import row alone.
constexpr std::uint64_t kGraphImportLimit = 67'108'864;

// Every API route, one row per method, in registration order. A body limit holds for every
// method of its pattern.
constexpr RouteSpec kApiRoutes[] = {
    {"/api/chats", "GET", &list_chats_route},
    {"/api/chats", "POST", &create_chat_route},
    {"/api/chats/{id}", "GET", &get_chat_route},
    {"/api/chats/{id}", "PUT", &rename_chat_route},
    {"/api/chats/{id}", "DELETE", &delete_chat_route},
    {"/api/chats/{id}/settings", "PUT", &put_chat_settings_route},
    {"/api/chats/{id}/subject", "PUT", &put_chat_subject_route},
    {"/api/subjects", "GET", &list_subjects_route},
    {"/api/chats/{id}/annotations", "POST", &add_annotation_route},
    {"/api/chats/{id}/annotations/{aid}", "PATCH", &edit_annotation_route},
    {"/api/chats/{id}/annotations/{aid}", "DELETE", &delete_annotation_route},
    {"/api/bookmarks", "GET", &list_bookmarks_route},
    {"/api/chats/{id}/attachments", "POST", &upload_attachments_route, kAttachmentUploadLimit},
    {"/api/chats/{id}/attachments/from-paths", "POST", &attach_paths_route},
    {"/api/chats/{id}/attachments/{aid}", "GET", &read_attachment_route},
    {"/api/chats/{id}/attachments/{aid}", "DELETE", &delete_attachment_route},
    {"/api/chats/{id}/markdown", "GET", &export_chat_markdown_route},
    {"/api/chats/{id}/latex", "GET", &export_chat_latex_route},
    {"/api/chat", "POST", &post_chat_route},
    {"/api/chats/{id}/steer", "POST", &steer_chat_route},
    {"/api/chats/{id}/dismiss", "POST", &dismiss_chat_route},
    {"/api/chats/{id}/artifact-ui", "POST", &artifact_ui_route},
    {"/api/chats/{id}/stream", "GET", &chat_stream_route},
    {"/api/events", "GET", &app_events_route},
    {"/api/jobs", "GET", &list_jobs_route},
    {"/api/activity", "GET", &list_activity_route},
    {"/api/activity/abort", "POST", &abort_activity_route},
    {"/api/keys", "GET", &list_keys_route},
    {"/api/keys/{id}", "PUT", &put_key_route},
    {"/api/keys/{id}", "DELETE", &delete_key_route},
    {"/api/search", "GET", &search_status_route},
    {"/api/models", "GET", &get_models_route},
    {"/api/custom-provider", "GET", &get_custom_provider_route},
    {"/api/custom-provider", "POST", &post_custom_provider_route},
    {"/api/custom-provider", "PATCH", &patch_custom_provider_route},
    {"/api/custom-provider", "DELETE", &delete_custom_provider_route},
    {"/api/subscriptions", "GET", &list_subscriptions_route},
    {"/api/subscriptions", "POST", &change_subscription_route},
    {"/api/subscriptions/browser", "GET", &finish_browser_action_route},
    {"/api/claude-code", "GET", &claude_code_status_route},
    {"/api/updates/check", "GET", &check_updates_route},
    {"/api/graph", "GET", &get_graph_route},
    {"/api/graph/nodes/{id}", "DELETE", &delete_graph_node_route},
    {"/api/graph/positions", "PUT", &put_graph_positions_route},
    {"/api/graph/coverage/extract", "POST", &extract_coverage_route},
    {"/api/graph/import", "POST", &import_graph_notes_route, kGraphImportLimit},
    {"/api/graph/status", "GET", &graph_status_route},
    {"/api/notebook/markdown", "GET", &notebook_markdown_route},
    {"/api/notebook/document", "GET", &notebook_document_route},
    {"/api/graph/costs", "GET", &graph_costs_route},
    {"/api/graph/render-settings", "GET", &get_graph_render_settings_route},
    {"/api/graph/render-settings", "PUT", &put_graph_render_settings_route},
    {"/api/settings", "GET", &get_settings_route},
    {"/api/settings/{section}", "PUT", &put_settings_section_route},
    {"/api/review", "GET", &get_review_route},
    {"/api/review/session", "POST", &start_review_session_route},
    {"/api/review/exams", "POST", &create_exam_route},
    {"/api/review/exams/{id}", "DELETE", &delete_exam_route},
    {"/api/review/cram", "GET", &list_cram_sheets_route},
    {"/api/review/cram", "POST", &create_cram_sheet_route},
    {"/api/review/cram/{id}", "GET", &get_cram_sheet_route},
    {"/api/review/cram/{id}", "DELETE", &delete_cram_sheet_route},
    {"/api/review/cram/{id}/drill", "POST", &cram_drill_route},
    {"/api/security", "GET", &security_route},
    {"/api/integrations/kb", "GET", &get_kb_integration_route},
    {"/api/integrations/kb", "PUT", &put_kb_integration_route},
    {"/api/integrations/kb/token", "POST", &rotate_kb_token_route},
    {"/api/remote/hello", "GET", &remote_hello_route},
    {"/api/remote/devices", "GET", &list_remote_devices_route},
    {"/api/remote/devices", "POST", &add_remote_device_route},
    {"/api/remote/devices/{name}", "DELETE", &revoke_remote_device_route},
    {"/api/remote/server", "GET", &get_remote_server_route},
    {"/api/remote/server", "PUT", &put_remote_server_route},
};

// Wraps a finished response in an awaitable. The fallback's lambda hands on an awaitable with a
// plain return, and a function cannot mix that with co_return, so its 404 needs a coroutine of its
// own. The response is taken by value and therefore lives in that coroutine's frame.
boost::asio::awaitable<net::Response> answer_now(net::Response response) { co_return response; }

// Hands on the file server's own awaitable: no frame of its own around it. The state lives in
// the router's closure for as long as requests run.
net::Handler fallback_handler(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](net::Request& request) -> boost::asio::awaitable<net::Response> {
    // Tested before the file server is asked, so an unknown API path such as "/api/nothing" gets a
    // JSON error and never a page of the UI.
    if (is_api_path(request.path)) {
      return answer_now(to_response(api_error(ApiStatus::not_found, "not_found", "no such API route")));
    }
    // The pointer to ui_files leads into the state, so the state must outlive the awaitable
    // returned here.
    return serve_static_files(state->ui_dir, request.path, &state->ui_files);
  };
}

}  // namespace

// The span views a table with static storage, so callers may keep it.
std::span<const RouteSpec> api_routes() { return kApiRoutes; }

// The slash in the prefix matters: "/api" and "/api/chats" are API paths, "/apiary" is not. The
// comparison is case-sensitive, so "/API/chats" is not one either.
bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

RouterLayers standard_layers(const std::shared_ptr<AppState>& state) {
  // The values are matched to the members of RouterLayers by position, so their order here must
  // follow that type. The authentication layer is given the launch token and the remote state.
  return {remote::cors_layer(), remote::remote_auth(state->launch_token, state->remote)};
}

net::Handler build_router(std::shared_ptr<AppState> state) {
  // Built in a statement of its own: as an argument beside std::move(state) it could be evaluated
  // after the move and read an emptied pointer, since the order of arguments is not fixed.
  auto layers = standard_layers(state);
  return build_router(std::move(state), std::move(layers));
}

// Takes the layers from its caller, so a router can be built with the same routes and fallback
// behind other layers.
net::Handler build_router(std::shared_ptr<AppState> state, RouterLayers layers) {
  net::Router router;
  for (const auto& spec : api_routes()) {
    // Asked for once per row, so a pattern with several methods comes up again: "/api/chats" once
    // for GET and once for POST.
    auto& route = router.route(spec.pattern);
    // The factory is called here with the shared state; handlers made through api_route keep only
    // a weak handle on it.
    route.on(std::string(spec.method), spec.make(state));
    // A row with the default limit makes no call, so it cannot overwrite a larger limit that
    // another method's row has set on the same pattern.
    if (spec.body_limit != net::kDefaultBodyLimit) route.body_limit(spec.body_limit);
  }
  router.fallback(fallback_handler(state));
  // The layer added last is the outermost.
  router.layer(std::move(layers.authentication)).layer(std::move(layers.origin_policy));
  // build() is called on the router as an rvalue, so the local router must not be used after it.
  return std::move(router).build();
}

}  // namespace corvanel::api
