/*
 * Keeps the learner's own model endpoint: URL, mode, model ids and overrides in the settings
 * document, the key in the key store. A save or a delete stages a key record under a fresh nonce,
 * writes the section, then has the key store settle on the record the section calls for. Save,
 * patch and delete take the same lock, so they run one at a time, and their file and key work goes
 * to the blocking pool. A save must also present the current ETag, and it probes the endpoint
 * before storing anything.
 */
#include "app/settings/custom_endpoint.h"

#include "app/settings/provider_keys.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "base/crypto.h"
#include "base/ids.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "engine/model_catalog.h"
#include "store/credentials/api_keys.h"
#include "store/settings/settings_write.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace corvanel::app {

namespace asio = boost::asio;

namespace {

namespace credentials = store::credentials;
namespace settings = store::settings;
constexpr std::string_view kCustomEndpointLog = "corvanel_api::routes::custom_provider";

const credentials::ApiKeyStore& key_store(const Services& state) { return *state.api_keys; }

// An unset, empty or non-UTF-8 variable counts as no key. The name is copied into a string because
// getenv needs a terminating null, which a string_view does not promise.
std::optional<std::string> environment_custom_key() {
  const char* value = std::getenv(std::string(credentials::kCustomKeyName).c_str());
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The fallback covers an absent member and an `object` that is no object. A member that is present
// comes back as it is, even null or of the wrong type, so callers check the type themselves.
Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

}  // namespace

// A missing document and a missing section both read as {}, so an endpoint that was never
// configured still has a view and an ETag.
Json custom_provider_section(const Services& state) {
  const auto document = settings::read_settings_document(state.settings_path);
  if (!document) return Json::object();
  const auto found = document->find("customProvider");
  return found == document->end() ? Json::object() : *found;
}

// Covers the section and the nonce of the key binding. Each save makes a new nonce, so even one
// that stores the same values again changes the tag. The first 8 bytes of the digest give 16 hex
// digits, 18 characters with the quotes. A binding that cannot be read counts as an empty nonce.
std::string custom_provider_etag(const Services& state) {
  std::string nonce;
  if (auto binding = key_store(state).read_custom_binding(); binding && *binding) nonce = (*binding)->nonce;
  const std::string text = base::encode_json_compact(custom_provider_section(state)) + "|" + nonce;
  const auto digest = base::sha256(text);
  return "\"" + base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8)) + "\"";
}

// Shows whether a key exists and where it comes from, never the key itself.
std::expected<Json, Refusal> custom_provider_view(const Services& state) {
  const Json section = custom_provider_section(state);
  bool present = false;
  std::string source = "none";
  // The environment wins over the stored key, and when it is set the key store is not read, so an
  // unreadable store does not fail the view.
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
  // The defaults describe an endpoint not yet configured: no URL, keyless, no models.
  return Json{{"baseUrl", member_or(section, "baseUrl", "")},
              {"authMode", member_or(section, "authMode", "keyless")},
              {"models", member_or(section, "models", Json::array())},
              {"overrides", member_or(section, "overrides", Json::object())},
              {"manualModels", member_or(section, "manualModels", Json::array())},
              {"keyPresent", present},
              {"keySource", source},
              {"keyReuseRequired", present}};
}

// An absolute URL; with an authority, its path is empty or starts with '/'. The URL library reads
// "http://127.0.0.1.nip.io" as host 127.0.0.1 and path ".nip.io"; such a reading is refused.
boost::system::result<boost::urls::url_view> parse_endpoint_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (parsed && parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return boost::system::error_code(boost::urls::grammar::error::leftover);
  }
  return parsed;
}

// Decided on the parsed host: an IP literal in 127.0.0.0/8 or ::1 (an IPv4-mapped IPv6 address
// by the IPv4 rule), or the name "localhost" in any case, with or without its trailing dot. Any
// other name is not, whatever it looks like ("127.example.org") or resolves to.
bool names_this_machine(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      const auto address = url.host_ipv6_address();
      return address.is_loopback() || (address.is_v4_mapped() && address.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name: {
      const std::string host = base::to_lower(url.host());
      return host == "localhost" || host == "localhost.";
    }
    default: return false;
  }
}

// True for plain http to another machine; false for https and for http to localhost. The scheme is
// compared in lowercase, the form normalize_base_url produces.
bool sends_key_in_clear(std::string_view base_url) {
  auto parsed = parse_endpoint_url(base_url);
  if (!parsed) return base_url.starts_with("http:");  // unsure: warn rather than stay silent
  return parsed->scheme() == "http" && !names_this_machine(*parsed);
}

// Brings different spellings of one endpoint to one text, because choose_probe_key compares base
// URLs as plain strings. Scheme and host become lowercase, a default port and trailing slashes go,
// and the rest of the path stays as typed.
std::expected<std::string, Refusal> normalize_base_url(std::string_view text) {
  const std::string trimmed(base::trim(text));
  auto parsed = parse_endpoint_url(trimmed);
  if (!parsed) return std::unexpected(invalid_input("invalid base URL: " + parsed.error().message()));
  boost::urls::url url(*parsed);
  // Must precede the comparison, so that "HTTPS" is accepted.
  url.normalize_scheme();
  if (url.scheme() != "http" && url.scheme() != "https") return std::unexpected(invalid_input("the base URL must be http(s)"));
  if (!url.has_authority() || url.host().empty()) return std::unexpected(invalid_input("invalid base URL: empty host"));
  if (!url.user().empty() || url.has_password()) {
    return std::unexpected(invalid_input("the base URL must not carry credentials"));
  }
  if (url.has_query() || url.has_fragment()) {
    return std::unexpected(invalid_input("the base URL must not carry a query or fragment"));
  }
  // After the check above only an empty userinfo can be left, a bare "@" before the host, and this
  // removes it.
  url.remove_userinfo();
  url.normalize_authority();
  // A port is dropped only when it is the default of its own scheme: 80 goes from http but stays
  // on https. A colon with no digits after it counts as an empty port and goes too.
  if (url.has_port() && ((url.scheme() == "http" && url.port() == "80") || (url.scheme() == "https" && url.port() == "443") ||
                         url.port().empty())) {
    url.remove_port();
  }
  // The host is known to be non-empty, so the trimming below stops there at the latest and cannot
  // reach the slashes after the scheme.
  std::string out(url.buffer());
  while (out.ends_with('/')) out.pop_back();
  return out;
}

namespace {

// The view and its ETag, read off the I/O thread.
asio::awaitable<std::expected<CustomEndpointView, Refusal>> read_view(std::shared_ptr<Services> services) {
  // The lambda holds its own shared_ptr, which keeps the services alive while the blocking pool
  // works.
  auto read = [services]() -> std::expected<CustomEndpointView, Refusal> {
    auto view = custom_provider_view(*services);
    if (!view) return std::unexpected(std::move(view.error()));
    return CustomEndpointView{std::move(*view), custom_provider_etag(*services)};
  };
  co_return co_await base::run_blocking(std::move(read));
}

// What a save asks for, as read from its body.
struct EndpointRequest {
  // In the form normalize_base_url returns.
  std::string base_url;
  std::string mode;  // "keyless" or "apiKey"
  // Trimmed; a blank key counts as not given, so this is never an empty string.
  std::optional<std::string> given_key;
  // Consent to send the stored key to a base URL other than the one it was saved with.
  bool reuse = false;
  // Trimmed, not empty, in the order typed; duplicates are kept.
  std::vector<std::string> manual;
};

// The URL and the mode must be valid. The optional members are read leniently: a key that is no
// string counts as absent, and list entries that are no strings are skipped.
std::expected<EndpointRequest, Refusal> read_endpoint_request(const Json& b) {
  EndpointRequest wanted;
  // A value that is no string becomes empty text, which normalize_base_url refuses as an invalid
  // URL.
  const Json url_value = member_or(b, "baseUrl", "");
  auto base_url = normalize_base_url(url_value.is_string() ? url_value.get<std::string>() : std::string());
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  wanted.base_url = std::move(*base_url);
  const Json mode = member_or(b, "authMode", nullptr);
  // There is no default: an absent mode reads as null, matches neither name and is refused.
  if (mode != "keyless" && mode != "apiKey") {
    const std::string got = mode.is_string() ? "the string " + settings::quoted_text(mode.get<std::string>())
                                             : std::string("nothing usable");
    return std::unexpected(invalid_input("authMode must be \"keyless\" or \"apiKey\", got " + got));
  }
  wanted.mode = mode.get<std::string>();
  if (const Json k = member_or(b, "key", nullptr); k.is_string()) {
    std::string trimmed(base::trim(k.get<std::string>()));
    if (!trimmed.empty()) wanted.given_key = std::move(trimmed);
  }
  // Only the JSON value true gives consent; 1 or "true" does not.
  wanted.reuse = member_or(b, "reuseKey", false) == true;
  if (const Json m = member_or(b, "manualModels", nullptr); m.is_array()) {
    for (const auto& element : m) {
      if (!element.is_string()) continue;
      std::string trimmed(base::trim(element.get<std::string>()));
      // Bounded as a listed id is (dropped past the bound): each kept id is stored, listed and
      // sent with every turn.
      if (!trimmed.empty() && trimmed.size() <= engine::kMaxCustomModelIdBytes) wanted.manual.push_back(std::move(trimmed));
    }
  }
  return wanted;
}

// The stored key and base URL the save replaces.
struct PreviousEndpoint {
  // Absent when the key store holds none. A key from the environment is not considered here.
  std::optional<std::string> retained;
  // Empty when no endpoint is configured.
  std::string base_url;
};

// An unreadable key store ends the save here; taken as "no key", it would lead to a wrong answer
// about the retained key.
std::expected<PreviousEndpoint, Refusal> read_previous_endpoint(const Services& services) {
  const auto keys = key_store(services).read_all_api_keys();
  if (!keys) return std::unexpected(keys_unreadable(keys.error()));
  PreviousEndpoint previous;
  if (auto found = keys->find(std::string(credentials::kCustomKeyName)); found != keys->end()) {
    previous.retained = found->second;
  }
  const Json url = member_or(custom_provider_section(services), "baseUrl", "");
  if (url.is_string()) previous.base_url = url.get<std::string>();
  return previous;
}

// The key the probe (and the endpoint) is to use, or the refusal of the key choice.
std::expected<std::optional<std::string>, Refusal> choose_probe_key(const EndpointRequest& wanted,
                                                                   const PreviousEndpoint& previous, bool local_caller) {
  // In keyless mode no key is used, even if the request carries one or one is stored.
  if (wanted.mode != "apiKey") return std::nullopt;
  if (wanted.given_key) {
    // Refused before the probe sends it: such a key could never be sent in a header.
    if (auto usable = credentials::check_api_key_text(*wanted.given_key); !usable) {
      return std::unexpected(invalid_input(usable.error().text()));
    }
    return wanted.given_key;
  }
  if (!previous.retained) return std::unexpected(invalid_input("authMode apiKey needs a key (none stored, none provided)"));
  // The key goes where it went before, so no consent is needed. The comparison relies on both URLs
  // having passed through normalize_base_url.
  if (wanted.base_url == previous.base_url) return previous.retained;
  if (!wanted.reuse) {
    return std::unexpected(
        invalid_input("changing endpoints with a retained key needs a new key or explicit reuse consent (reuseKey: true)"));
  }
  // From a paired device this could point the endpoint at the device's own server and have
  // the probe send it the stored key.
  if (!local_caller) {
    return std::unexpected(refuse_plain(RefusalKind::forbidden,
                                        "reusing the stored key for a new base URL is allowed from this computer only"));
  }
  return previous.retained;
}

// After the section write (or its failure): the staged record replaces the one in use when the
// section names it, else it is dropped. A failure here changes no answer: reads follow the
// section, and the next save or start settles again.
void settle_endpoint_key(const credentials::ApiKeyStore& keys) {
  if (auto settled = keys.settle_custom_endpoint_key(); !settled) {
    log::warn(kCustomEndpointLog, "the custom endpoint's key record is left to settle later error={}",
              settled.error().text());
  }
}

// The key and binding are staged beside the ones in use, then the section names the new binding,
// then the staged record replaces the old: a crash at any point leaves the old endpoint with its
// key or the new one with its key.
std::expected<void, Refusal> commit_endpoint(const Services& services, const EndpointRequest& wanted,
                                             const std::optional<std::string>& probe_key,
                                             const ModelListing& discovered, const std::string& nonce) {
  // Read again at commit time. The save still holds the write lock, so no patch can have changed
  // the overrides in between.
  const Json section = custom_provider_section(services);
  Json overrides = Json::object();
  if (const Json stored = member_or(section, "overrides", nullptr); stored.is_object()) {
    for (const auto& [id, value] : stored.items()) {
      // An override survives only if its model id is still listed by the endpoint or typed by
      // hand. With overrides for "a" and "b" and a new listing of just "b", the one for "a" is
      // dropped.
      if (std::ranges::find(discovered.ids, id) != discovered.ids.end() ||
          std::ranges::find(wanted.manual, id) != wanted.manual.end()) {
        overrides[id] = value;
      }
    }
  }
  const auto& keys = key_store(services);
  // A failure here returns before the section is written, so the old endpoint stays in use. In
  // keyless mode `probe_key` is empty, and the record is staged without a key.
  if (auto staged = keys.stage_custom_endpoint_key({nonce, wanted.base_url, wanted.mode}, probe_key); !staged) {
    return std::unexpected(input_not_saved(staged.error()));
  }
  Json models = custom_models_json(discovered.ids);
  // credentialBindingId carries the nonce the key was just staged under; this is how the section
  // names that record.
  Json new_section = Json{{"baseUrl", wanted.base_url},  {"authMode", wanted.mode}, {"models", models},
                          {"manualModels", wanted.manual}, {"overrides", overrides},  {"credentialBindingId", nonce}};
  // The model list says that it was cut (GET /api/models).
  if (discovered.listed > discovered.ids.size()) new_section["modelsListed"] = discovered.listed;
  auto written = settings::apply_settings_write(services.settings_path, "customProvider", std::move(new_section));
  // Runs before the result of the write is examined, because a failed write needs it too: the
  // section then still names the old binding, and the staged record has to go.
  settle_endpoint_key(keys);
  if (!written) return std::unexpected(store_failure("", std::move(written.error())));
  return {};
}

}  // namespace

// One object with an "id" per model, the shape patch_custom_endpoint reads back when it collects
// the known ids.
Json custom_models_json(const std::vector<std::string>& model_ids) {
  Json models = Json::array();
  for (const std::string& id : model_ids) models.push_back(Json{{"id", id}});
  return models;
}

// Takes no lock, so a read does not wait for a save that is still probing.
asio::awaitable<std::expected<CustomEndpointView, Refusal>> read_custom_endpoint(std::shared_ptr<Services> services) {
  auto view = read_view(std::move(services));  // named: see g++ 12's co_await temporaries
  co_return co_await std::move(view);
}

asio::awaitable<std::expected<CustomEndpointView, Refusal>> save_custom_endpoint(std::shared_ptr<Services> services,
                                                                                Json body, std::string if_match,
                                                                                bool local_caller, ModelProbe probe) {
  // Held until the coroutine ends, the probe included, so another save, patch or delete waits for
  // the whole of this one.
  auto guard = co_await services->custom_endpoint_writes.lock();
  auto tag = [services] { return custom_provider_etag(*services); };
  // Compared under the lock, so no other save, patch or delete can slip in between this check and
  // the write. An empty `if_match` never matches, as the tag has at least its quotes.
  if (if_match != co_await base::run_blocking(std::move(tag))) {
    co_return std::unexpected(refuse(RefusalKind::conflict, "etag_mismatch",
                                     "the endpoint config changed underneath you — reload and retry"));
  }
  auto wanted = read_endpoint_request(body);
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));
  auto read_previous = [services] { return read_previous_endpoint(*services); };
  auto previous = co_await base::run_blocking(std::move(read_previous));
  if (!previous) co_return std::unexpected(std::move(previous.error()));
  // Settled before the probe, so a refused key choice means that nothing is sent to the endpoint.
  auto probe_key = choose_probe_key(*wanted, *previous, local_caller);
  if (!probe_key) co_return std::unexpected(std::move(probe_key.error()));
  if (*probe_key && sends_key_in_clear(wanted->base_url)) {
    log::warn(kCustomEndpointLog, "the custom endpoint's key is sent unencrypted over plain http endpoint={}", wanted->base_url);
  }

  auto probing = probe(wanted->base_url, *probe_key);
  auto listed = co_await std::move(probing);
  // Stays empty when the probe fails but ids were typed by hand: the section is then stored with
  // no listed models, and the manual ids serve alone. Without manual ids a failed probe ends the
  // save with nothing stored.
  ModelListing discovered;
  if (listed) {
    discovered = std::move(*listed);
    if (discovered.listed > discovered.ids.size()) {
      log::warn(kCustomEndpointLog, "the endpoint listed more models than are kept endpoint={} listed={} kept={}",
                wanted->base_url, discovered.listed, discovered.ids.size());
    }
  } else if (wanted->manual.empty()) {
    co_return std::unexpected(refuse_plain(RefusalKind::upstream_failure,
                                           listed.error() + "; the endpoint offered no usable model list — type model ids manually"));
  } else {
    log::warn(kCustomEndpointLog, "model discovery failed; manual ids carry endpoint={} reason={}", wanted->base_url,
              listed.error());
  }

  // `wanted`, `probe_key` and `discovered` are moved into the lambda and must not be used after
  // this. The new nonce ties together the key record and the section that this save writes.
  auto commit = [services, wanted = std::move(*wanted), probe_key = std::move(*probe_key), discovered = std::move(discovered),
                 nonce = base::new_id("bind")] {
    return commit_endpoint(*services, wanted, probe_key, discovered, nonce);
  };
  if (auto committed = co_await base::run_blocking(std::move(commit)); !committed) {
    co_return std::unexpected(std::move(committed.error()));
  }
  // Read while the lock is still held, so the answer shows this save's result and not a later
  // writer's.
  auto view = read_view(std::move(services));  // named: see g++ 12's co_await temporaries
  co_return co_await std::move(view);
}

// Finishes what a stop between staging and settling left behind: the record the section names is
// taken into use, and another staged one is dropped. It takes no lock.
void settle_custom_endpoint_at_start(const credentials::ApiKeyStore& keys) { settle_endpoint_key(keys); }

// Replaces only the overrides. It needs no probe and leaves the key store alone.
asio::awaitable<std::expected<Json, Refusal>> patch_custom_endpoint(std::shared_ptr<Services> services, Json body) {
  auto guard = co_await services->custom_endpoint_writes.lock();
  auto patch = [services, body = std::move(body)]() -> std::expected<Json, Refusal> {
    Json section = custom_provider_section(*services);
    const Json url = member_or(section, "baseUrl", nullptr);
    // Without this check a patch could create a section that holds overrides but no endpoint.
    if (!url.is_string() || url.get<std::string>().empty()) {
      return std::unexpected(refuse(RefusalKind::conflict, "not_configured", "no custom endpoint is configured"));
    }
    const Json requested = member_or(body, "overrides", nullptr);
    // The object given replaces the stored one whole: {} clears the overrides, and an absent
    // member is refused rather than read as "no change".
    if (!requested.is_object()) return std::unexpected(invalid_input("overrides must be an object (replace-whole)"));
    // Collects the ids of both lists, the objects the endpoint listed and the plain strings typed
    // by hand, skipping entries of another shape.
    std::vector<std::string> known;
    for (const auto& m : member_or(section, "models", Json::array())) {
      if (m.is_object() && m.contains("id") && m["id"].is_string()) known.push_back(m["id"].get<std::string>());
    }
    for (const auto& m : member_or(section, "manualModels", Json::array())) {
      if (m.is_string()) known.push_back(m.get<std::string>());
    }
    // Overrides for unknown ids are dropped without a refusal; the view returned below shows which
    // ones were kept.
    Json kept = Json::object();
    for (const auto& [id, value] : requested.items()) {
      if (std::ranges::find(known, id) != known.end()) kept[id] = value;
    }
    // The other members go back as they were read, credentialBindingId among them, so the section
    // still names the key record in use.
    section["overrides"] = std::move(kept);
    auto written = settings::apply_settings_write(services->settings_path, "customProvider", std::move(section));
    if (!written) return std::unexpected(store_failure("", std::move(written.error())));
    return custom_provider_view(*services);
  };
  co_return co_await base::run_blocking(std::move(patch));
}

// Also succeeds when nothing is configured, since no step asks for an existing endpoint.
asio::awaitable<std::expected<void, Refusal>> delete_custom_endpoint(std::shared_ptr<Services> services) {
  auto guard = co_await services->custom_endpoint_writes.lock();
  auto remove = [services]() -> std::expected<void, Refusal> {
    // Staged as a save is: the key goes once the section names no endpoint.
    const std::string nonce = base::new_id("bind");
    const auto& keys = key_store(*services);
    // The staged record has no URL and no key. If staging fails, the section is untouched and the
    // endpoint keeps working with its key.
    if (auto staged = keys.stage_custom_endpoint_key({nonce, "", "keyless"}, std::nullopt); !staged) {
      return std::unexpected(input_not_saved(staged.error()));
    }
    auto written = settings::apply_settings_write(services->settings_path, "customProvider", Json::object());
    // Needed after either outcome: it completes the removal, or drops the staged record when the
    // section could not be cleared.
    settle_endpoint_key(keys);
    if (!written) return std::unexpected(store_failure("", std::move(written.error())));
    return {};
  };
  co_return co_await base::run_blocking(std::move(remove));
}

}  // namespace corvanel::app
