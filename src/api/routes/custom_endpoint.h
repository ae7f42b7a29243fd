#pragma once
// The custom endpoint's model probe: GET <base URL>/models with the key as a bearer token
// (none for a keyless endpoint), through a client of its own that follows no redirect (a
// redirect would carry the key to another origin), connects within 10 s, finishes within
// 20 s and reads at most 4 MiB of body. Gives the listed model ids, or a reason text that
// never holds the key.
#include "api/error.h"
#include "api/state.h"
#include "net/http.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::api {

inline constexpr std::size_t kModelListBodyCap = 4 * 1024 * 1024;

struct ModelProbeLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(20);
  std::size_t max_body_bytes = kModelListBodyCap;
};

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> probe_custom_models(
    std::string base_url, std::optional<std::string> key, ModelProbeLimits limits = {});

// The custom endpoint routes on /api/custom-provider. The configuration lives in the
// settings section "customProvider" and, through the key store, in the endpoint's bound key
// and binding. Saves, patches and deletes are serialised. A save commits key, binding and
// section together: when the section write fails, the previous key and binding are put back.
// Sending the stored key to a newly entered base address (reuseKey) is allowed for the local
// page only, never for a paired device.
Json custom_provider_section(const AppState& state);
std::string custom_provider_etag(const AppState& state);
// A keychain that cannot be read gives 500 with its reason, never keySource "none".
std::expected<Json, ApiError> custom_provider_view(const AppState& state);
// The normalised base URL (lower-case scheme and host, no default port, no trailing "/"), or
// the 400 refusal.
std::expected<std::string, ApiError> normalize_base_url(std::string_view text);

// A normalised base URL over plain http to a host other than loopback: the key would travel
// unencrypted. Saves still work (local model servers use http) but are warned about.
bool sends_key_in_clear(std::string_view base_url);

net::Handler get_custom_provider_route(const std::shared_ptr<AppState>& state);
net::Handler post_custom_provider_route(const std::shared_ptr<AppState>& state);
net::Handler patch_custom_provider_route(const std::shared_ptr<AppState>& state);
net::Handler delete_custom_provider_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
