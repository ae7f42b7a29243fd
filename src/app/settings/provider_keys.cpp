/*
 * Builds the key rows the learner sees from two sources, the credential store and the environment,
 * and guards the one key that may be written. A read loads the stored keys into a map and builds
 * its rows from that one copy. A save or delete checks the name first, then changes the store,
 * then reads it again, so the answer describes what is in effect afterwards. Nothing is cached
 * here between calls, and a failed store read or write ends the call with a refusal.
 */
#include "app/settings/provider_keys.h"

#include "app/services.h"
#include "base/unicode.h"
#include "engine/engine_source.h"
#include "store/credentials/api_keys.h"

#include <map>
#include <set>
#include <string>
#include <utility>

namespace corvanel::app {

namespace {

namespace credentials = store::credentials;

// The only name that saves and deletes accept; other stored keys can be listed but not changed
// through the functions below.
constexpr std::string_view kWritableKey = credentials::kAnthropicKeyName;
constexpr std::string_view kKeyValueMissing = "the field \"value\" is missing: the key goes in \"value\", as text";

std::expected<std::map<std::string, std::string>, Refusal> stored_keys(const Services& services) {
  auto keys = services.api_keys->read_all_api_keys();
  if (!keys) return std::unexpected(keys_unreadable(keys.error()));
  return std::move(*keys);
}

// The last four characters (scalar values) of a text, or the whole text when it is shorter.
std::string last_four(std::string_view text) {
  // Steps by scalar value, not by byte, so the cut never lands inside a multi-byte character. For
  // "abcdef" the count is 6, two steps move `i` to 2, and "cdef" is returned.
  std::size_t count = base::count_scalars(text);
  std::size_t i = 0;
  while (count > 4) {
    (void)base::next_scalar(text, i);
    --count;
  }
  return std::string(text.substr(i));
}

Json status_row(std::string_view name, std::optional<std::string_view> label,
                const std::map<std::string, std::string>& stored) {
  const auto found = stored.find(std::string(name));
  const std::optional<std::string> from_env = credentials::environment_api_key(name);
  const bool in_store = found != stored.end();
  // Points into `from_env` or into `stored`, so it is valid only while both live. The environment
  // is tried first: with a value in both places, the mask and "source" describe the environment's
  // value and "shadowedByEnv" is true. Null means that neither place has the key.
  const std::string* effective = from_env ? &*from_env : in_store ? &found->second : nullptr;
  Json row = Json::object();
  row["id"] = name;
  row["info"] = label ? Json(*label) : Json(nullptr);
  row["present"] = effective != nullptr;
  if (effective != nullptr) {
    Json masked = Json::object();
    masked["last4"] = name == credentials::kCustomKeyName ? Json(nullptr) : Json(last_four(*effective));
    masked["length"] = base::count_scalars(*effective);
    row["masked"] = std::move(masked);
  } else {
    row["masked"] = nullptr;
  }
  row["source"] = from_env ? "env" : in_store ? "file" : "none";
  row["shadowedByEnv"] = in_store && from_env.has_value();
  return row;
}

// Reads the store afresh, so call it after the change it reports. A refusal from here means that
// this read failed, not that the change before it did.
std::expected<Json, Refusal> status_answer(const Services& services, std::string_view name) {
  auto row = key_status_row(services, name, std::nullopt);
  if (!row) return std::unexpected(std::move(row.error()));
  Json answer = Json::object();
  answer["status"] = std::move(*row);
  return answer;
}

std::optional<Refusal> refuse_unwritable(std::string_view name) {
  if (name == kWritableKey) return std::nullopt;
  return refuse_plain(RefusalKind::not_found, std::string(name) + " is not a writable key");
}

bool holds_white_space(std::string_view text) {
  // The loop has no step of its own: next_scalar moves `i` past the character it decodes, so white
  // space outside ASCII is found too.
  for (std::size_t i = 0; i < text.size();) {
    if (base::is_white_space(base::next_scalar(text, i))) return true;
  }
  return false;
}

}  // namespace

Json key_providers_json() {
  Json rows = Json::array();
  for (const KeyProvider& provider : kKeyProviders) {
    Json row = Json::object();
    row["id"] = provider.id;
    row["envVar"] = provider.env_var;
    row["label"] = provider.label;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json model_provider_rows(const Services& services) {
  Json rows = Json::array();
  for (const KeyProvider& provider : kKeyProviders) {
    Json row = Json::object();
    row["id"] = provider.id;
    row["envVar"] = provider.env_var;
    // Without an engine source no provider counts as configured, and the row says false.
    row["keyPresent"] = services.engines != nullptr && services.engines->provider_is_configured(provider.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

Refusal keys_unreadable(const store::StoreError& error) {
  return store_failure("the stored keys could not be read", error);
}

std::expected<Json, Refusal> key_status_row(const Services& services, std::string_view name,
                                            std::optional<std::string_view> label) {
  auto stored = stored_keys(services);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return status_row(name, label, *stored);
}

std::expected<Json, Refusal> list_provider_keys(const Services& services) {
  auto stored = stored_keys(services);
  if (!stored) return std::unexpected(std::move(stored.error()));
  Json rows = Json::array();
  std::set<std::string, std::less<>> listed;
  for (const KeyProvider& provider : kKeyProviders) {
    Json row = status_row(provider.env_var, provider.label, *stored);
    if (row["present"] == true) rows.push_back(std::move(row));
    // The second loop skips the names noted here, so a stored key from the table gets one labelled
    // row and not a second one with a null "info".
    listed.emplace(provider.env_var);
  }
  for (const auto& [name, value] : *stored) {
    if (name == credentials::kCustomBindingName || listed.contains(name)) continue;
    rows.push_back(status_row(name, std::nullopt, *stored));
  }
  Json answer = Json::object();
  answer["keys"] = std::move(rows);
  answer["providers"] = key_providers_json();
  return answer;
}

std::expected<Json, Refusal> save_provider_key(const Services& services, std::string_view name, const Json& body) {
  if (auto refused = refuse_unwritable(name)) return std::unexpected(std::move(*refused));
  const Json* value = nullptr;
  if (body.is_object()) {
    if (const auto found = body.find("value"); found != body.end() && found->is_string()) value = &*found;
  }
  // Said apart from a bad key: a client that sends the key under another name learns which
  // field is read.
  if (value == nullptr) return std::unexpected(invalid_input(std::string(kKeyValueMissing)));
  // A view into the string inside `body`, not a copy. Trimming comes first, so a newline pasted
  // after the key does no harm, while white space left in the middle is refused below.
  const std::string_view key = base::trim(value->get_ref<const std::string&>());
  if (key.empty() || holds_white_space(key)) {
    return std::unexpected(invalid_input("the key must be a single token with no whitespace"));
  }
  // Counted after the trim and in scalar values: " sk-12345 " leaves 8 and is refused, while
  // exactly 12 passes.
  if (base::count_scalars(key) < 12) {
    return std::unexpected(invalid_input("the key looks truncated (fewer than 12 characters) — paste the whole value"));
  }
  if (auto usable = credentials::check_api_key_text(key); !usable) {
    return std::unexpected(invalid_input(usable.error().reason()));
  }
  if (auto saved = services.api_keys->set_api_key(name, key); !saved) {
    return std::unexpected(input_not_saved(saved.error()));
  }
  return status_answer(services, name);
}

std::expected<Json, Refusal> delete_provider_key(const Services& services, std::string_view name) {
  if (auto refused = refuse_unwritable(name)) return std::unexpected(std::move(*refused));
  // Only the stored key goes. If the environment also sets this name, the answer still says
  // "present": true, with "source": "env".
  if (auto deleted = services.api_keys->delete_api_key(name); !deleted) {
    return std::unexpected(input_not_saved(deleted.error()));
  }
  return status_answer(services, name);
}

}  // namespace corvanel::app
