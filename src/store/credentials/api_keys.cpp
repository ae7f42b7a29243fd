#include "store/credentials/api_keys.h"

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "store/jsonio.h"
#include "store/settings/settings_view.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace corvanel::base {

// Both records also stand as arrays of their values.
template <>
struct JsonCodec<store::credentials::CustomBinding> : RecordWalkWriter<store::credentials::CustomBinding> {
  static bool read(JsonNode node, store::credentials::CustomBinding& out, JsonReadContext& cx) {
    return read_object_or_elements(node, out, cx, "struct CustomBinding");
  }
};

template <>
struct JsonCodec<store::credentials::BoundKey> : RecordWalkWriter<store::credentials::BoundKey> {
  static bool read(JsonNode node, store::credentials::BoundKey& out, JsonReadContext& cx) {
    return read_object_or_elements(node, out, cx, "struct BoundKey");
  }
};

}  // namespace corvanel::base

namespace corvanel::store::credentials {

namespace {

constexpr std::string_view kApiKeysLog = "corvanel_store::credentials";

// One lock per auth.json path, held across each read-change-write of the file.
std::mutex& auth_file_lock(const std::filesystem::path& path) {
  static std::mutex map_lock;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard hold(map_lock);
  auto& lock = locks[path.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// An object with exactly the given string members (others ignored), nothing but white space
// after it.
template <class Record>
[[nodiscard]] std::expected<Record, StoreError> parse_record(std::string_view text) {
  auto record = base::read_json<Record>(text);
  if (!record) return std::unexpected(StoreError::corrupt({}, std::move(record.error().message)));
  return std::move(*record);
}

// The customProvider section's binding id, or "" when there is none.
std::string section_binding_id(const std::filesystem::path& settings_path) {
  const auto view = settings::settings_from_document(settings::read_settings_document(settings_path));
  if (!view.custom_provider.is_object()) return {};
  const auto found = view.custom_provider.find("credentialBindingId");
  return found != view.custom_provider.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::expected<AuthFile, StoreError> read_auth_file(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return AuthFile{};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto value = base::parse_json(*bytes);
  if (!value) return std::unexpected(StoreError::corrupt(path, value.error().message));
  if (!value->is_object()) return std::unexpected(StoreError::corrupt(path, "auth.json is not a JSON object"));
  AuthFile file;
  for (auto& [name, entry] : value->items()) {
    if (name == kKeychainMember) {
      if (!entry.is_array()) return std::unexpected(StoreError::corrupt(path, "$keychain is not a list"));
      for (const auto& listed : entry) {
        if (listed.is_string()) file.keychain.insert(listed.get<std::string>());
      }
    } else {
      file.plain[name] = entry.is_string() ? entry.get<std::string>() : base::encode_json_compact(entry);
    }
  }
  return file;
}

std::expected<void, StoreError> write_auth_file(const std::filesystem::path& path, const AuthFile& file) {
  std::map<std::string, Json> members;
  for (const auto& [name, text] : file.plain) members[name] = text;
  if (!file.keychain.empty()) {
    Json listed = Json::array();
    for (const auto& name : file.keychain) listed.push_back(name);
    members[std::string(kKeychainMember)] = std::move(listed);
  }
  Json document = Json::object();
  for (auto& [name, value] : members) document[name] = std::move(value);
  return write_json_pretty(path, document, FileMode::secret);
}

std::string serialize_custom_binding(const CustomBinding& binding) {
  return base::encode_json_compact(binding);
}

std::expected<CustomBinding, StoreError> parse_custom_binding(std::string_view text) {
  return parse_record<CustomBinding>(text);
}

std::expected<BoundKey, StoreError> parse_bound_key(std::string_view text) { return parse_record<BoundKey>(text); }

std::string serialize_bound_key(std::string_view nonce, std::string_view key) {
  return base::encode_json_compact(BoundKey{std::string(nonce), std::string(key)});
}

std::string current_binding_nonce(const std::map<std::string, std::string>& plain) {
  const auto found = plain.find(std::string(kCustomBindingName));
  if (found == plain.end()) return {};
  auto binding = parse_custom_binding(found->second);
  return binding ? binding->nonce : std::string();
}

std::optional<std::string> environment_api_key(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string keychain_account(std::string_view name) { return "api-key/" + std::string(name); }

std::expected<void, StoreError> check_api_key_text(std::string_view key) {
  for (std::size_t i = 0; i < key.size();) {
    const char32_t c = base::next_scalar(key, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      return std::unexpected(StoreError::message(std::string(kApiKeyControlText)));
    }
  }
  return {};
}

ApiKeyStore::ApiKeyStore(std::filesystem::path auth_path, std::optional<std::filesystem::path> settings_path)
    : auth_path_(std::move(auth_path)), settings_path_(std::move(settings_path)) {}

ApiKeyStore& ApiKeyStore::with_secret_backend(secrets::SecretStore backend) {
  backend_ = std::move(backend);
  return *this;
}

std::expected<std::optional<std::string>, StoreError> ApiKeyStore::read_keychain_api_key(
    std::string_view name, const std::map<std::string, std::string>& plain) const {
  auto stored = secrets::read_app_secret(backend_, keychain_account(name));
  if (!stored) return std::unexpected(secrets::to_store_error(stored.error()));
  if (!*stored) return std::optional<std::string>();
  if (name != kCustomKeyName) return std::move(*stored);
  auto bound = parse_bound_key(**stored);
  if (!bound) {
    log::warn(kApiKeysLog, "the custom endpoint's stored key is malformed; treating it as absent");
    return std::optional<std::string>();
  }
  const std::string& nonce = bound->nonce;
  if (nonce != current_binding_nonce(plain) || (settings_path_ && nonce != section_binding_id(*settings_path_))) {
    log::warn(kApiKeysLog, "the custom endpoint's key is bound to another endpoint record; treating it as absent");
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(bound->key));
}

std::expected<std::optional<std::string>, StoreError> ApiKeyStore::read_api_key(std::string_view name) const {
  if (auto from_env = environment_api_key(name)) return from_env;
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  if (const auto plain = file->plain.find(std::string(name)); plain != file->plain.end()) return plain->second;
  if (backend_ && file->keychain.contains(std::string(name))) return read_keychain_api_key(name, file->plain);
  return std::optional<std::string>();
}

std::expected<std::map<std::string, std::string>, StoreError> ApiKeyStore::read_all_api_keys() const {
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  std::map<std::string, std::string> keys = file->plain;
  if (!backend_) return keys;
  for (const auto& name : file->keychain) {
    if (keys.contains(name)) continue;
    auto key = read_keychain_api_key(name, file->plain);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) keys[name] = std::move(**key);
  }
  return keys;
}

std::expected<void, StoreError> ApiKeyStore::set_api_key(std::string_view name, std::string_view value) const {
  if (name == kKeychainMember || name == kCustomKeyName || name == kCustomBindingName) {
    return std::unexpected(StoreError::message(std::string(name) +
                                               " is managed by the custom-endpoint editor, not the generic key API"));
  }
  if (auto usable = check_api_key_text(value); !usable) return usable;
  std::lock_guard hold(auth_file_lock(auth_path_));
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  if (backend_) {
    auto written = backend_->secret_set(secrets::kAppService, keychain_account(name), value);
    if (!written) return std::unexpected(secrets::to_store_error(written.error()));
    file->plain.erase(std::string(name));
    file->keychain.insert(std::string(name));
  } else {
    file->plain[std::string(name)] = std::string(value);
  }
  return write_auth_file(auth_path_, *file);
}

std::expected<void, StoreError> ApiKeyStore::delete_api_key(std::string_view name) const {
  std::lock_guard hold(auth_file_lock(auth_path_));
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string key(name);
  if (backend_ && file->keychain.contains(key)) {
    auto deleted = backend_->secret_delete(secrets::kAppService, keychain_account(name));
    if (!deleted) return std::unexpected(secrets::to_store_error(deleted.error()));
  }
  const bool removed = file->plain.erase(key) + file->keychain.erase(key) > 0;
  if (!removed) return {};
  return write_auth_file(auth_path_, *file);
}

std::expected<std::optional<CustomBinding>, StoreError> ApiKeyStore::read_custom_binding() const {
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto found = file->plain.find(std::string(kCustomBindingName));
  if (found == file->plain.end()) return std::optional<CustomBinding>();
  auto binding = parse_custom_binding(found->second);
  if (!binding) return std::optional<CustomBinding>();  // unreadable: as if none were stored
  return std::optional<CustomBinding>(std::move(*binding));
}

std::expected<void, StoreError> ApiKeyStore::store_custom_endpoint_key(const CustomBinding& binding,
                                                                       const std::optional<std::string>& key) const {
  if (key) {
    if (auto usable = check_api_key_text(*key); !usable) return usable;
  }
  std::lock_guard hold(auth_file_lock(auth_path_));
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string name(kCustomKeyName);
  if (backend_) {
    if (key) {
      auto written =
          backend_->secret_set(secrets::kAppService, keychain_account(name), serialize_bound_key(binding.nonce, *key));
      if (!written) return std::unexpected(secrets::to_store_error(written.error()));
      file->keychain.insert(name);
    } else {
      auto deleted = backend_->secret_delete(secrets::kAppService, keychain_account(name));
      if (!deleted) return std::unexpected(secrets::to_store_error(deleted.error()));
      file->keychain.erase(name);
    }
    file->plain.erase(name);
  } else if (key) {
    file->plain[name] = *key;
  } else {
    file->plain.erase(name);
    file->keychain.erase(name);
  }
  file->plain[std::string(kCustomBindingName)] = serialize_custom_binding(binding);
  return write_auth_file(auth_path_, *file);
}

std::expected<std::size_t, StoreError> ApiKeyStore::move_plain_api_keys() const {
  if (!backend_) return 0;
  std::lock_guard hold(auth_file_lock(auth_path_));
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string nonce = current_binding_nonce(file->plain);
  std::vector<std::string> moved;
  for (const auto& [name, text] : file->plain) {
    if (name == kCustomBindingName) continue;
    const std::string value = name == kCustomKeyName ? serialize_bound_key(nonce, text) : text;
    auto written = secrets::write_app_secret_verified(backend_, keychain_account(name), value);
    if (!written) {
      log::warn(kApiKeysLog, "an API key could not be moved to the keychain; it stays in auth.json key={} error={}",
                name, written.error().text());
      continue;
    }
    moved.push_back(name);
  }
  if (moved.empty()) return 0;
  for (const auto& name : moved) {
    file->plain.erase(name);
    file->keychain.insert(name);
  }
  if (auto written = write_auth_file(auth_path_, *file); !written) return std::unexpected(std::move(written.error()));
  return moved.size();
}

}  // namespace corvanel::store::credentials
