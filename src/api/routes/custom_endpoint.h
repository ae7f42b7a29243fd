#pragma once
// The custom endpoint's model probe: GET <base URL>/models with the key as a bearer token
// (none for a keyless endpoint), through a client of its own that follows no redirect (a
// redirect would carry the key to another origin), connects within 10 s, finishes within
// 20 s and reads at most 4 MiB of body. Gives the first `max_ids` model ids listed and how
// many were listed, or a reason text that never holds the key. Each id is kept once (the
// first time it is listed) and ids over engine::kMaxCustomModelIdBytes are dropped. A list
// longer than the body cap is read up to the cap: the ids whole within it count, and one
// more stands for the unread rest, so that the list shows as cut.
#include "api/state.h"
#include "app/settings/custom_endpoint.h"
#include "engine/model_catalog.h"
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::api {

inline constexpr std::size_t kModelListBodyCap = 4 * 1024 * 1024;

struct ModelProbeLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
  std::size_t max_body_bytes = kModelListBodyCap;
  std::size_t max_ids = engine::kKeptCustomModels;
};

// The first bytes of a JSON text cut short, closed into a whole value after the last point at
// which everything before was whole: `{"data":[{"id":"a"},{"id":"b` gives
// `{"data":[{"id":"a"}]}`. Nothing when the text has no such point (it starts with no
// container, or is no JSON). Malformed text may give text that does not parse.
std::optional<std::string> close_cut_json(std::string_view text);

boost::asio::awaitable<std::expected<app::ModelListing, std::string>> probe_custom_models(
    std::string base_url, std::optional<std::string> key, ModelProbeLimits limits = {});

// The custom endpoint routes on /api/custom-provider (app/settings/custom_endpoint.h): GET the view
// with its ETag, POST a save (with If-Match and the model probe above), PATCH the overrides,
// DELETE the endpoint.
net::Handler get_custom_provider_route(const std::shared_ptr<AppState>& state);
net::Handler post_custom_provider_route(const std::shared_ptr<AppState>& state);
net::Handler patch_custom_provider_route(const std::shared_ptr<AppState>& state);
net::Handler delete_custom_provider_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
