#include "api/router.h"

#include "api/remote/layers.h"
#include "api/route.h"
#include "api/routes/app_events.h"
#include "api/routes/custom_endpoint.h"
#include "api/routes/remote.h"
#include "api/routes/settings.h"
#include "api/staticfiles.h"
#include "net/router.h"

#include <utility>

namespace corvanel::api {

namespace {

constexpr std::uint64_t kAttachmentUploadLimit = 2'147'483'647;
constexpr std::uint64_t kGraphImportLimit = 67'108'864;

RouteMethod unbuilt(std::string_view method) { return {method, nullptr}; }

std::vector<RouteSpec> make_api_routes() {
  const auto get = unbuilt("GET");
  const auto post = unbuilt("POST");
  const auto put = unbuilt("PUT");
  const auto patch = unbuilt("PATCH");
  const auto del = unbuilt("DELETE");
  return {
      {"/api/chats", {get, post}},
      {"/api/chats/{id}", {get, put, del}},
      {"/api/chats/{id}/settings", {put}},
      {"/api/chats/{id}/subject", {put}},
      {"/api/subjects", {get}},
      {"/api/chats/{id}/annotations", {post}},
      {"/api/chats/{id}/annotations/{aid}", {patch, del}},
      {"/api/bookmarks", {get}},
      {"/api/chats/{id}/attachments", {post}, kAttachmentUploadLimit},
      {"/api/chats/{id}/attachments/from-paths", {post}},
      {"/api/chats/{id}/attachments/{aid}", {get, del}},
      {"/api/chats/{id}/markdown", {get}},
      {"/api/chats/{id}/latex", {get}},
      {"/api/chat", {post}},
      {"/api/chats/{id}/steer", {post}},
      {"/api/chats/{id}/dismiss", {post}},
      {"/api/chats/{id}/artifact-ui", {post}},
      {"/api/chats/{id}/stream", {get}},
      {"/api/events", {{"GET", &app_events_route}}},
      {"/api/jobs", {get}},
      {"/api/activity", {get}},
      {"/api/activity/abort", {post}},
      {"/api/keys", {get}},
      {"/api/keys/{id}", {put, del}},
      {"/api/search", {get}},
      {"/api/models", {get}},
      {"/api/custom-provider",
       {{"GET", &get_custom_provider_route},
        {"POST", &post_custom_provider_route},
        {"PATCH", &patch_custom_provider_route},
        {"DELETE", &delete_custom_provider_route}}},
      {"/api/subscriptions", {get, post}},
      {"/api/subscriptions/browser", {get}},
      {"/api/claude-code", {get}},
      {"/api/updates/check", {get}},
      {"/api/graph", {get}},
      {"/api/graph/nodes/{id}", {del}},
      {"/api/graph/positions", {put}},
      {"/api/graph/coverage/extract", {post}},
      {"/api/graph/import", {post}, kGraphImportLimit},
      {"/api/graph/status", {get}},
      {"/api/notebook/markdown", {get}},
      {"/api/notebook/document", {get}},
      {"/api/graph/costs", {get}},
      {"/api/graph/render-settings", {get, put}},
      {"/api/settings", {{"GET", &get_settings_route}}},
      {"/api/settings/{section}", {{"PUT", &put_settings_section_route}}},
      {"/api/review", {get}},
      {"/api/review/session", {post}},
      {"/api/review/exams", {post}},
      {"/api/review/exams/{id}", {del}},
      {"/api/review/cram", {get, post}},
      {"/api/review/cram/{id}", {get, del}},
      {"/api/review/cram/{id}/drill", {post}},
      {"/api/security", {get}},
      {"/api/integrations/kb", {get, put}},
      {"/api/integrations/kb/token", {post}},
      {"/api/remote/hello", {{"GET", &remote_hello_route}}},
      {"/api/remote/devices", {{"GET", &list_remote_devices_route}, {"POST", &add_remote_device_route}}},
      {"/api/remote/devices/{name}", {{"DELETE", &revoke_remote_device_route}}},
      {"/api/remote/server", {{"GET", &get_remote_server_route}, {"PUT", &put_remote_server_route}}},
  };
}

// What the placeholder reads of a body: it uses none of it.
constexpr std::uint64_t kPlaceholderBodyLimit = 64 * 1024;

// Answers 413 for a body over the route's limit, as the real handler will, so that the
// limits hold for every route from the start; but it holds at most a small body. A larger
// one is left unread (the server closes the connection after the answer), judged by its
// announced length.
net::Handler not_implemented_handler() {
  return [](net::Request& request) -> boost::asio::awaitable<net::Response> {
    const auto route_limit = request.body_reader().limit();
    auto body = co_await request.body(kPlaceholderBodyLimit);
    if (!body && body.error().kind == net::BodyError::Kind::too_large) {
      auto announced = request.body_reader().content_length();
      if (announced && *announced > route_limit) co_return body.error().response();
    } else if (!body) {
      co_return body.error().response();
    }
    co_return not_implemented_response();
  };
}

net::Handler fallback_handler(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](net::Request& request) -> boost::asio::awaitable<net::Response> {
    if (is_api_path(request.path)) {
      co_return to_response(api_error(ApiStatus::not_found, "not_found", "no such API route"));
    }
    co_return co_await serve_static_files(state->ui_dir, request.path, &state->ui_files);
  };
}

}  // namespace

const std::vector<RouteSpec>& api_routes() {
  static const std::vector<RouteSpec> routes = make_api_routes();
  return routes;
}

net::Response not_implemented_response() {
  return to_response(api_error(ApiStatus::not_implemented, "not_implemented", "not implemented yet"));
}

bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

RouterLayers standard_layers(const std::shared_ptr<AppState>& state) {
  return {remote::cors_layer(), remote::remote_auth(state->launch_token, state->remote)};
}

net::Handler build_router(std::shared_ptr<AppState> state) {
  auto layers = standard_layers(state);
  return build_router(std::move(state), std::move(layers));
}

net::Handler build_router(std::shared_ptr<AppState> state, RouterLayers layers) {
  net::Router router;
  const auto placeholder = not_implemented_handler();
  for (const auto& spec : api_routes()) {
    auto& route = router.route(spec.pattern);
    for (const auto& method : spec.methods) {
      route.on(std::string(method.method), method.make ? method.make(state) : placeholder);
    }
    if (spec.body_limit != net::kDefaultBodyLimit) route.body_limit(spec.body_limit);
  }
  router.fallback(fallback_handler(state));
  // The layer added last is the outermost.
  router.layer(std::move(layers.authentication)).layer(std::move(layers.origin_policy));
  return std::move(router).build();
}

}  // namespace corvanel::api
