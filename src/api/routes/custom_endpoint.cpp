#include "api/routes/custom_endpoint.h"

#include "api/route.h"
#include "api/remote/auth.h"
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "net/client.h"
#include "net/url.h"
#include "store/credentials/api_keys.h"
#include "store/settings/settings_write.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

namespace corvanel::api {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::vector<std::string>, std::string>> probe_custom_models(
    std::string base_url, std::optional<std::string> key, ModelProbeLimits limits) {
  using Result = std::expected<std::vector<std::string>, std::string>;
  net::ClientOptions options;
  options.user_agent = "corvanel/0.1.0";
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.redirects = net::RedirectPolicy{};  // no hop followed
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, std::move(options));
  if (!client) co_return Result(std::unexpect, "HTTP client setup failed: " + client.error().text());

  net::ClientHeaders headers;
  if (key) headers.add("Authorization", "Bearer " + *key);
  net::ClientRequest request("GET", base_url + "/models", std::move(headers));
  auto response = co_await client->send(std::move(request));
  if (!response) co_return Result(std::unexpect, "the endpoint probe failed: " + response.error().text());
  const int status = response->status;
  if (status == 401 || status == 403) {
    co_return Result(std::unexpect, "the endpoint rejected the credential (HTTP " + std::to_string(status) + ")");
  }
  if (status < 200 || status > 299) {
    co_return Result(std::unexpect, "the model-listing probe failed: HTTP " + std::to_string(status));
  }
  auto body = co_await response->body.read_all(limits.max_body_bytes);
  if (!body) co_return Result(std::unexpect, "the model list did not parse: " + body.error().text());
  auto parsed = base::parse_json(*body);
  if (!parsed) co_return Result(std::unexpect, "the model list did not parse: " + parsed.error().message);
  std::vector<std::string> ids;
  if (parsed->is_object()) {
    const auto data = parsed->find("data");
    if (data != parsed->end() && data->is_array()) {
      for (const auto& element : *data) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
      }
    }
  }
  co_return ids;
}

namespace {

namespace credentials = store::credentials;
namespace settings = store::settings;
constexpr std::string_view kCustomEndpointLog = "corvanel_api::routes::custom_provider";

// Saves, patches and deletes of the endpoint, one at a time (held across a save's probe).
base::AsyncMutex& endpoint_lock() {
  static base::AsyncMutex lock;
  return lock;
}

const credentials::ApiKeyStore& key_store(const AppState& state) { return *state.api_keys; }

std::optional<std::string> environment_custom_key() {
  const char* value = std::getenv(std::string(credentials::kCustomKeyName).c_str());
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_local_request(const net::Request& request) {
  return remote::is_local_caller(request.caller.has_value()
                                     ? std::optional<remote::Caller>(*std::any_cast<remote::Caller>(&request.caller))
                                     : std::nullopt);
}

ApiError keys_unreadable(const store::StoreError& error) {
  return api_error_plain(ApiStatus::internal_error, "the stored keys could not be read: " + error.reason());
}

Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

}  // namespace

Json custom_provider_section(const AppState& state) {
  const auto document = settings::read_settings_document(state.settings_path);
  if (!document) return Json::object();
  const auto found = document->find("customProvider");
  return found == document->end() ? Json::object() : *found;
}

std::string custom_provider_etag(const AppState& state) {
  std::string nonce;
  if (auto binding = key_store(state).read_custom_binding(); binding && *binding) nonce = (*binding)->nonce;
  const std::string text = base::encode_json_compact(custom_provider_section(state)) + "|" + nonce;
  const auto digest = base::sha256(text);
  return "\"" + base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8)) + "\"";
}

std::expected<Json, ApiError> custom_provider_view(const AppState& state) {
  const Json section = custom_provider_section(state);
  bool present = false;
  std::string source = "none";
  if (environment_custom_key()) {
    present = true;
    source = "env";
  } else {
    // A keychain that cannot be read is a failure, never "no key".
    auto keys = key_store(state).read_all_api_keys();
    if (!keys) return std::unexpected(keys_unreadable(keys.error()));
    if (keys->contains(std::string(credentials::kCustomKeyName))) {
      present = true;
      source = "file";
    }
  }
  return Json{{"baseUrl", member_or(section, "baseUrl", "")},
              {"authMode", member_or(section, "authMode", "keyless")},
              {"models", member_or(section, "models", Json::array())},
              {"overrides", member_or(section, "overrides", Json::object())},
              {"manualModels", member_or(section, "manualModels", Json::array())},
              {"keyPresent", present},
              {"keySource", source},
              {"keyReuseRequired", present}};
}

bool sends_key_in_clear(std::string_view base_url) {
  auto parsed = net::Url::parse(base_url);
  if (!parsed) return base_url.starts_with("http:");  // unsure: warn rather than stay silent
  return parsed->scheme() == "http" && !parsed->host_is_loopback();
}

std::expected<std::string, ApiError> normalize_base_url(std::string_view text) {
  const std::string trimmed(base::trim(text));
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::unexpected(bad_request("invalid base URL: " + parsed.error().message()));
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (url.scheme() != "http" && url.scheme() != "https") return std::unexpected(bad_request("the base URL must be http(s)"));
  if (!url.has_authority() || url.host().empty()) return std::unexpected(bad_request("invalid base URL: empty host"));
  if (!url.user().empty() || url.has_password()) {
    return std::unexpected(bad_request("the base URL must not carry credentials"));
  }
  if (url.has_query() || url.has_fragment()) {
    return std::unexpected(bad_request("the base URL must not carry a query or fragment"));
  }
  url.remove_userinfo();
  url.normalize_authority();
  if (url.has_port() && ((url.scheme() == "http" && url.port() == "80") || (url.scheme() == "https" && url.port() == "443") ||
                         url.port().empty())) {
    url.remove_port();
  }
  std::string out(url.buffer());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

namespace {

// 200 with the endpoint's view and its ETag, read off the I/O thread.
boost::asio::awaitable<RouteResult> custom_provider_view_response(std::shared_ptr<AppState> state) {
    auto read = [state] { return std::pair{custom_provider_view(*state), custom_provider_etag(*state)}; };
    auto [view, etag] = co_await base::run_blocking(std::move(read));
    if (!view) co_return std::unexpected(view.error());
    auto response = net::Response::json(200, *view);
    response.headers.set("ETag", etag);
    co_return response;
}

}  // namespace

net::Handler get_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route([state](net::Request&) -> boost::asio::awaitable<RouteResult> {
    auto answer = custom_provider_view_response(state);  // named: see g++ 12's co_await temporaries
    co_return co_await std::move(answer);
  });
}

net::Handler post_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route([state](net::Request& request) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto guard = co_await endpoint_lock().lock();

    std::string if_match(request.headers.get("If-Match").value_or(""));
    if (std::ranges::any_of(if_match, [](unsigned char c) { return c != '\t' && (c < 0x20 || c > 0x7E); })) {
      if_match.clear();
    }
    auto tag = [state] { return custom_provider_etag(*state); };
    if (if_match != co_await base::run_blocking(std::move(tag))) {
      co_return std::unexpected(api_error(ApiStatus::conflict, "etag_mismatch",
                                "the endpoint config changed underneath you — reload and retry"));
    }
    const Json& b = *body;
    const Json url_value = member_or(b, "baseUrl", "");
    auto base_url = normalize_base_url(url_value.is_string() ? url_value.get<std::string>() : std::string());
    if (!base_url) co_return std::unexpected(base_url.error());
    const Json mode = member_or(b, "authMode", nullptr);
    if (mode != "keyless" && mode != "apiKey") {
      const std::string got = mode.is_string() ? "the string " + settings::quoted_text(mode.get<std::string>())
                                               : std::string("nothing usable");
      co_return std::unexpected(bad_request("authMode must be \"keyless\" or \"apiKey\", got " + got));
    }
    const bool api_key_mode = mode == "apiKey";
    std::optional<std::string> given_key;
    if (const Json k = member_or(b, "key", nullptr); k.is_string()) {
      std::string trimmed(base::trim(k.get<std::string>()));
      if (!trimmed.empty()) given_key = std::move(trimmed);
    }
    const bool reuse = member_or(b, "reuseKey", false) == true;
    std::vector<std::string> manual;
    if (const Json m = member_or(b, "manualModels", nullptr); m.is_array()) {
      for (const auto& element : m) {
        if (!element.is_string()) continue;
        std::string trimmed(base::trim(element.get<std::string>()));
        if (!trimmed.empty()) manual.push_back(std::move(trimmed));
      }
    }

    struct Previous {
      std::optional<std::string> retained;
      std::optional<credentials::CustomBinding> binding;
      std::string base_url;
    };
    auto read_previous = [state]() -> std::expected<Previous, ApiError> {
      const auto keys = key_store(*state).read_all_api_keys();
      if (!keys) return std::unexpected(keys_unreadable(keys.error()));
      Previous previous;
      if (auto found = keys->find(std::string(credentials::kCustomKeyName)); found != keys->end()) {
        previous.retained = found->second;
      }
      auto binding = key_store(*state).read_custom_binding();
      if (!binding) return std::unexpected(keys_unreadable(binding.error()));
      previous.binding = *binding;
      const Json url = member_or(custom_provider_section(*state), "baseUrl", "");
      if (url.is_string()) previous.base_url = url.get<std::string>();
      return previous;
    };
    auto previous = co_await base::run_blocking(std::move(read_previous));
    if (!previous) co_return std::unexpected(previous.error());
    const auto retained = previous->retained;
    const auto previous_binding = previous->binding;
    const std::string previous_url = previous->base_url;

    std::optional<std::string> probe_key;
    if (api_key_mode) {
      if (given_key) {
        auto usable = credentials::check_api_key_text(*given_key);  // refused before the probe sends it
        if (!usable) co_return std::unexpected(bad_request(usable.error().text()));
        probe_key = given_key;
      } else if (!retained) {
        co_return std::unexpected(bad_request("authMode apiKey needs a key (none stored, none provided)"));
      } else if (*base_url == previous_url) {
        probe_key = retained;
      } else if (reuse) {
        // From a paired device this could point the endpoint at the device's own server and
        // have the probe send it the stored key.
        if (!is_local_request(request)) {
          co_return std::unexpected(api_error_plain(ApiStatus::forbidden,
                                          "reusing the stored key for a new base URL is allowed from this computer only"));
        }
        probe_key = retained;
      } else {
        co_return std::unexpected(bad_request(
            "changing endpoints with a retained key needs a new key or explicit reuse consent (reuseKey: true)"));
      }
    }
    if (probe_key && sends_key_in_clear(*base_url)) {
      log::warn(kCustomEndpointLog, "the custom endpoint's key is sent unencrypted over plain http endpoint={}", *base_url);
    }

    auto listed = co_await probe_custom_models(*base_url, probe_key);
    std::vector<std::string> discovered;
    if (listed) {
      discovered = std::move(*listed);
    } else if (manual.empty()) {
      co_return std::unexpected(api_error_plain(
          ApiStatus::bad_gateway,
          listed.error() + "; the endpoint offered no usable model list — type model ids manually"));
    } else {
      log::warn(kCustomEndpointLog, "model discovery failed; manual ids carry endpoint={} reason={}", *base_url, listed.error());
    }

    const std::string nonce = base::new_id("bind");
    auto commit = [state, base_url = *base_url, mode = mode.get<std::string>(), probe_key, discovered, manual, nonce,
                   retained, previous_binding]() -> std::expected<void, ApiError> {
      const Json section = custom_provider_section(*state);
      Json overrides = Json::object();
      if (const Json stored = member_or(section, "overrides", nullptr); stored.is_object()) {
        for (const auto& [id, value] : stored.items()) {
          if (std::ranges::find(discovered, id) != discovered.end() || std::ranges::find(manual, id) != manual.end()) {
            overrides[id] = value;
          }
        }
      }
      const auto keys = key_store(*state);
      if (auto stored = keys.store_custom_endpoint_key({nonce, base_url, mode}, probe_key); !stored) {
        return std::unexpected(input_not_saved_error(stored.error()));
      }
      Json models = Json::array();
      for (const auto& id : discovered) models.push_back(Json{{"id", id}});
      Json new_section = Json{{"baseUrl", base_url},      {"authMode", mode},           {"models", models},
                              {"manualModels", manual},   {"overrides", overrides},     {"credentialBindingId", nonce}};
      if (auto written = settings::apply_settings_write(state->settings_path, "customProvider", std::move(new_section));
          !written) {
        // Put the previous key and binding back, so the endpoint the section still names keeps its key.
        const credentials::CustomBinding old = previous_binding.value_or(credentials::CustomBinding{"", "", "keyless"});
        if (auto restored = keys.store_custom_endpoint_key(old, retained); !restored) {
          log::warn(kCustomEndpointLog, "the previous custom endpoint key could not be restored error={}", restored.error().text());
        }
        return std::unexpected(api_error_plain(ApiStatus::internal_error, written.error().text()));
      }
      return {};
    };
    if (auto committed = co_await base::run_blocking(std::move(commit)); !committed) co_return std::unexpected(committed.error());
    auto answer = custom_provider_view_response(state);  // named: see g++ 12's co_await temporaries
    co_return co_await std::move(answer);
  });
}

net::Handler patch_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route([state](net::Request& request) -> boost::asio::awaitable<RouteResult> {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::move(body.error());
    auto guard = co_await endpoint_lock().lock();
    auto patch = [state, body = std::move(*body)]() -> std::expected<Json, ApiError> {
      Json section = custom_provider_section(*state);
      const Json url = member_or(section, "baseUrl", nullptr);
      if (!url.is_string() || url.get<std::string>().empty()) {
        return std::unexpected(api_error(ApiStatus::conflict, "not_configured", "no custom endpoint is configured"));
      }
      const Json requested = member_or(body, "overrides", nullptr);
      if (!requested.is_object()) return std::unexpected(bad_request("overrides must be an object (replace-whole)"));
      std::vector<std::string> known;
      for (const auto& m : member_or(section, "models", Json::array())) {
        if (m.is_object() && m.contains("id") && m["id"].is_string()) known.push_back(m["id"].get<std::string>());
      }
      for (const auto& m : member_or(section, "manualModels", Json::array())) {
        if (m.is_string()) known.push_back(m.get<std::string>());
      }
      Json kept = Json::object();
      for (const auto& [id, value] : requested.items()) {
        if (std::ranges::find(known, id) != known.end()) kept[id] = value;
      }
      section["overrides"] = std::move(kept);
      auto written = settings::apply_settings_write(state->settings_path, "customProvider", std::move(section));
      if (!written) return std::unexpected(api_error_plain(ApiStatus::internal_error, written.error().text()));
      return custom_provider_view(*state);
    };
    auto patched = co_await base::run_blocking(std::move(patch));
    if (!patched) co_return std::unexpected(patched.error());
    co_return net::Response::json(200, *patched);
  });
}

net::Handler delete_custom_provider_route(const std::shared_ptr<AppState>& state) {
  return api_route([state](net::Request&) -> boost::asio::awaitable<RouteResult> {
    auto guard = co_await endpoint_lock().lock();
    auto remove = [state]() -> std::expected<void, ApiError> {
      const std::string nonce = base::new_id("bind");
      if (auto stored = key_store(*state).store_custom_endpoint_key({nonce, "", "keyless"}, std::nullopt); !stored) {
        return std::unexpected(input_not_saved_error(stored.error()));
      }
      auto written = settings::apply_settings_write(state->settings_path, "customProvider", Json::object());
      if (!written) return std::unexpected(api_error_plain(ApiStatus::internal_error, written.error().text()));
      return {};
    };
    if (auto removed = co_await base::run_blocking(std::move(remove)); !removed) co_return std::unexpected(removed.error());
    co_return net::Response::json(200, Json{{"ok", true}});
  });
}

}  // namespace corvanel::api
