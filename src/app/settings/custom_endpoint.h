#pragma once
// The learner's OpenAI-compatible custom endpoint. Its configuration lives in the settings
// section "customProvider" and, through the key store, in the endpoint's bound key and
// binding. Saves, patches and deletes are serialised (Services::custom_endpoint_writes). A
// save or delete stages the key and binding beside the ones in use, writes the section, then
// settles the staged record (store/credentials/api_keys.h): the key sent is always the one the
// section's binding names, after a failed write or a crash at any step. Sending the stored key to a newly entered base
// address (reuseKey) is allowed for the local page only, never for a paired device.
#include "app/refusal.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store::credentials {
class ApiKeyStore;
}

namespace corvanel::app {

struct Services;

// What an endpoint's model list gave: the first ids it listed, at most
// engine::kKeptCustomModels, and how many it listed.
struct ModelListing {
  std::vector<std::string> ids;
  std::size_t listed = 0;
};

// Lists the endpoint's model ids: GET <base URL>/models with the key as a bearer token (none
// for a keyless endpoint), or a reason text that never holds the key. The HTTP edge gives
// its client (api/routes/custom_endpoint.h). A save whose list was cut writes, after the
// section's other keys, "modelsListed": how many the endpoint listed.
using ModelProbe = std::function<boost::asio::awaitable<std::expected<ModelListing, std::string>>(
    std::string base_url, std::optional<std::string> key)>;

// The endpoint as the page sees it, and its ETag.
struct CustomEndpointView {
  Json view;
  std::string etag;
};

// The blocking reads behind the view.
Json custom_provider_section(const Services& services);
std::string custom_provider_etag(const Services& services);
// A keychain that cannot be read is a store failure, never keySource "none".
[[nodiscard]] std::expected<Json, Refusal> custom_provider_view(const Services& services);

// The normalised base URL (lower-case scheme and host, no default port, no trailing "/"), or
// the invalid_input refusal.
[[nodiscard]] std::expected<std::string, Refusal> normalize_base_url(std::string_view text);

// A normalised base URL over plain http to a host other than loopback: the key would travel
// unencrypted. Saves still work (local model servers use http) but are warned about.
bool sends_key_in_clear(std::string_view base_url);

// The "models" list of the section and of the save's answer: {"id": id} per model id, in order.
Json custom_models_json(const std::vector<std::string>& model_ids);

// The actions; each runs on the runtime and sends its file work to the blocking pool.
[[nodiscard]] boost::asio::awaitable<std::expected<CustomEndpointView, Refusal>> read_custom_endpoint(
    std::shared_ptr<Services> services);
// `if_match` must be the current ETag (else conflict etag_mismatch); `local_caller` tells the
// local page from a paired device. A probe that fails is an upstream_failure unless the body
// names models by hand.
[[nodiscard]] boost::asio::awaitable<std::expected<CustomEndpointView, Refusal>> save_custom_endpoint(
    std::shared_ptr<Services> services, Json body, std::string if_match, bool local_caller, ModelProbe probe);
// Replaces the per-model overrides, keeping only those of known models; answers the view.
[[nodiscard]] boost::asio::awaitable<std::expected<Json, Refusal>> patch_custom_endpoint(
    std::shared_ptr<Services> services, Json body);
[[nodiscard]] boost::asio::awaitable<std::expected<void, Refusal>> delete_custom_endpoint(
    std::shared_ptr<Services> services);

// The start's step: finishes what a save or delete stopped by a crash left of the key record.
void settle_custom_endpoint_at_start(const store::credentials::ApiKeyStore& keys);

}  // namespace corvanel::app
