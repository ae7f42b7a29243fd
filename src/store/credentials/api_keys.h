#pragma once
// ApiKeyStore: the learner's provider API keys, known by the environment variable that can
// also supply them ("ANTHROPIC_API_KEY", "CORVANEL_CUSTOM_API_KEY"). With a keychain the keys
// live there (account "api-key/<name>") and auth.json lists their names under "$keychain";
// without one they are plain entries of auth.json, which is written with mode 0600.
//
// The custom endpoint's key is bound to the endpoint record: auth.json's
// "CORVANEL_CUSTOM_BINDING" entry holds {"nonce","baseUrl","authMode"}; the keychain holds
// {"nonce","key"} (without a keychain the key is the bare plain entry). When the store knows
// settings.json, a custom key is handed out only while the customProvider section's
// "credentialBindingId" names its binding, in both modes; so is a keychain key only while its own
// nonce is its binding's.
//
// A save writes the key and binding and the section as separate files, so that a crash can stop
// it between them. It first stages the new record beside the one in use
// ("CORVANEL_CUSTOM_STAGED_BINDING" with "CORVANEL_CUSTOM_STAGED_API_KEY", stored as the custom
// key is), then writes the section, then settles: the staged record replaces the one in use once
// the section names it (or, for a deletion, once the section names no endpoint), and is dropped
// while the section still names the one in use. A read follows the section, so after any stop the
// learner has the old endpoint with its key or the new one with its key, never one endpoint with
// the other's key; the old key stays until the section names the new binding.
//
// Every read-change-write of auth.json holds the store's lock (one per auth.json path), so
// concurrent key writes and endpoint saves never drop each other's entries. No key text ever
// appears in a log line or an error text.
#include "base/json.h"
#include "store/secrets/secret_backend.h"
#include "store/store_error.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvanel::store::credentials {

inline constexpr std::string_view kAnthropicKeyName = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kCustomKeyName = "CORVANEL_CUSTOM_API_KEY";
inline constexpr std::string_view kCustomBindingName = "CORVANEL_CUSTOM_BINDING";
inline constexpr std::string_view kKeychainMember = "$keychain";
inline constexpr std::string_view kCustomStagedKeyName = "CORVANEL_CUSTOM_STAGED_API_KEY";
inline constexpr std::string_view kCustomStagedBindingName = "CORVANEL_CUSTOM_STAGED_BINDING";

struct AuthFile {
  std::map<std::string, std::string> plain;
  std::set<std::string> keychain;
};

// The endpoint record a stored custom-endpoint key belongs to. Stored as compact JSON under
// "CORVANEL_CUSTOM_BINDING"; read from an object or an array of its values, unknown keys skipped.
struct CustomBinding {
  std::string nonce;
  std::string base_url;
  std::string auth_mode;  // the settings admit "keyless" and "apiKey"; the record takes any text

  template <class V>
  void fields(V& v) {
    v("nonce", nonce);
    v("baseUrl", base_url);
    v("authMode", auth_mode);
  }
};

// The custom endpoint's key with the nonce of the binding it was stored for: the stored value
// of "CORVANEL_CUSTOM_API_KEY" (other providers' entries hold the bare key).
struct BoundKey {
  std::string nonce;
  std::string key;

  template <class V>
  void fields(V& v) {
    v("nonce", nonce);
    v("key", key);
  }
};

// Missing file: empty. Unreadable: Io. Not an object, or "$keychain" not a list: Corrupt.
[[nodiscard]] std::expected<AuthFile, StoreError> read_auth_file(const std::filesystem::path& path);
// Sorted members, "$keychain" only when it lists a name; pretty, 0600, atomic.
[[nodiscard]] std::expected<void, StoreError> write_auth_file(const std::filesystem::path& path, const AuthFile& file);

std::string serialize_custom_binding(const CustomBinding& binding);
// The whole text as one record (white space around it allowed), or a Corrupt error (no path)
// with the reader's text.
[[nodiscard]] std::expected<CustomBinding, StoreError> parse_custom_binding(std::string_view text);
[[nodiscard]] std::expected<BoundKey, StoreError> parse_bound_key(std::string_view text);
std::string serialize_bound_key(std::string_view nonce, std::string_view key);
// The binding entry's nonce, or "" when there is none or it does not parse.
std::string current_binding_nonce(const std::map<std::string, std::string>& plain);

std::string keychain_account(std::string_view name);

// The process environment's value of the key's variable when it is set, UTF-8 and not empty.
std::optional<std::string> environment_api_key(std::string_view name);

// A key with a control character (below U+0020, U+007F to U+009F) or a line break (U+2028,
// U+2029) can never go out in a request header, so every request with it would fail: every
// place that saves a key refuses it with this text. Surrounding white space is left to the
// caller (a route that trims does so before the check).
inline constexpr std::string_view kApiKeyControlText = "the API key must not contain control characters or line breaks";
// The key as it may be saved, or a Message error with kApiKeyControlText.
[[nodiscard]] std::expected<void, StoreError> check_api_key_text(std::string_view key);

class ApiKeyStore {
 public:
  // `settings_path`, when given, adds the section check of the custom key's nonce.
  explicit ApiKeyStore(std::filesystem::path auth_path,
                       std::optional<std::filesystem::path> settings_path = std::nullopt);
  ApiKeyStore& with_secret_backend(secrets::SecretStore backend);

  const secrets::SecretStore& backend() const { return backend_; }
  const std::filesystem::path& auth_path() const { return auth_path_; }

  // The environment first (set, UTF-8, not empty), then a plain entry, then the keychain. A
  // keychain failure is an error (CredentialStore with the keychain's text), never "no key".
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_api_key(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_keychain_api_key(
      std::string_view name, const std::map<std::string, std::string>& plain) const;
  // Every stored key by name (the binding entry included; the custom key as read_api_key finds
  // it, the staged record left out); the environment is not consulted.
  [[nodiscard]] std::expected<std::map<std::string, std::string>, StoreError> read_all_api_keys() const;
  // Refuses "$keychain", the custom-endpoint names and a key that check_api_key_text
  // refuses before reading anything.
  [[nodiscard]] std::expected<void, StoreError> set_api_key(std::string_view name, std::string_view value) const;
  [[nodiscard]] std::expected<void, StoreError> delete_api_key(std::string_view name) const;

  // The binding of the record in use.
  [[nodiscard]] std::expected<std::optional<CustomBinding>, StoreError> read_custom_binding() const;
  // The custom key bound to `binding_id` (the section's "credentialBindingId" the caller holds),
  // the environment's first: for a caller that sends the key to the base URL of the section it
  // read, so that a save in between never pairs that URL with the next record's key.
  [[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_custom_endpoint_key(
      std::string_view binding_id) const;
  // A save's first step: settles what an earlier save left, then stores the key (or, with no
  // key, none) and the binding as the staged record; the record in use is not touched. A key
  // that check_api_key_text refuses writes nothing.
  [[nodiscard]] std::expected<void, StoreError> stage_custom_endpoint_key(const CustomBinding& binding,
                                                                          const std::optional<std::string>& key) const;
  // A save's last step, and the start's: the staged record replaces the one in use when the
  // section names it (a staged deletion: when the section names no endpoint), and is dropped
  // when the section names the one in use; otherwise it is left as it is. Without settings.json
  // known, nothing is done.
  [[nodiscard]] std::expected<void, StoreError> settle_custom_endpoint_key() const;
  // Writes (or, with no key, removes) the custom key under the binding's nonce, then the
  // binding, as the record in use at once (a staged one is dropped), in one replacement of
  // auth.json: for a store that follows no settings section. A key that check_api_key_text
  // refuses writes nothing.
  [[nodiscard]] std::expected<void, StoreError> store_custom_endpoint_key(const CustomBinding& binding,
                                                                          const std::optional<std::string>& key) const;

  // Moves plain keys into the keychain with verified writes; gives how many moved.
  [[nodiscard]] std::expected<std::size_t, StoreError> move_plain_api_keys() const;

 private:
  std::filesystem::path auth_path_;
  std::optional<std::filesystem::path> settings_path_;
  secrets::SecretStore backend_;
};

}  // namespace corvanel::store::credentials
