#pragma once
// The provider keys as the learner manages them: a status row per key (never the key: its
// last four characters and its length), the one key the learner may type in
// ("ANTHROPIC_API_KEY") saved or removed, and the provider rows other listings share. Keys are
// named by their environment variable; the environment's value wins over a stored one. Every
// call reads the credential store (auth.json, the keychain): run it on the blocking pool.
#include "app/refusal.h"
#include "base/json.h"

#include <array>
#include <expected>
#include <optional>
#include <string_view>

namespace corvanel::app {

struct Services;

struct KeyProvider {
  std::string_view id;
  std::string_view env_var;
  std::string_view label;
};
inline constexpr std::array<KeyProvider, 1> kKeyProviders{{{"anthropic-api", "ANTHROPIC_API_KEY", "Anthropic"}}};

// [{"id", "envVar", "label"}] in table order.
Json key_providers_json();
// [{"id", "envVar", "keyPresent"}] in table order; keyPresent asks the engine source.
Json model_provider_rows(const Services& services);

// store_failure "the stored keys could not be read": a credential store that cannot be read
// never reads as "no key".
Refusal keys_unreadable(const store::StoreError& error);

// {"id", "info" (the label or null), "present", "masked" (null or {"last4", "length"}; last4
// null for the custom endpoint's key), "source" ("env", "file", "none"), "shadowedByEnv"}.
[[nodiscard]] std::expected<Json, Refusal> key_status_row(const Services& services, std::string_view name,
                                                         std::optional<std::string_view> label);

// {"keys": [the Anthropic row when present, then every other stored key but the custom
// endpoint's binding, in byte order], "providers": key_providers_json()}.
[[nodiscard]] std::expected<Json, Refusal> list_provider_keys(const Services& services);

// Saves the body's "value", trimmed, under `name` and answers {"status": its row}. Refusals:
// not_found "<name> is not a writable key"; invalid_input "the key must be a single token with
// no whitespace" or "the key looks truncated (fewer than 12 characters) — paste the whole
// value"; the store's refusal of the key's text; "your input could not be saved" when the
// write fails.
[[nodiscard]] std::expected<Json, Refusal> save_provider_key(const Services& services, std::string_view name,
                                                            const Json& body);
// Removes the stored key (none stored is no error) and answers {"status": its row}.
[[nodiscard]] std::expected<Json, Refusal> delete_provider_key(const Services& services, std::string_view name);

}  // namespace corvanel::app
