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

// What the customProvider section says of the endpoint's key: the binding it names ("" for none)
// and whether it names an endpoint at all.
struct SectionBinding {
  std::string id;
  bool names_endpoint = false;
};

SectionBinding read_section_binding(const std::filesystem::path& settings_path) {
  const auto view = settings::settings_from_document(settings::read_settings_document(settings_path));
  SectionBinding named;
  if (!view.custom_provider.is_object()) return named;
  const auto id = view.custom_provider.find("credentialBindingId");
  if (id != view.custom_provider.end() && id->is_string()) named.id = id->get<std::string>();
  const auto url = view.custom_provider.find("baseUrl");
  named.names_endpoint = url != view.custom_provider.end() && url->is_string() && !url->get_ref<const std::string&>().empty();
  return named;
}

// One record of the custom endpoint's key: its key entry and its binding entry.
struct CustomRecord {
  std::string_view key_name;
  std::string_view binding_name;
};
constexpr CustomRecord kInUse{kCustomKeyName, kCustomBindingName};
constexpr CustomRecord kStaged{kCustomStagedKeyName, kCustomStagedBindingName};

std::optional<CustomBinding> record_binding(const std::map<std::string, std::string>& plain, const CustomRecord& record) {
  const auto found = plain.find(std::string(record.binding_name));
  if (found == plain.end()) return std::nullopt;
  auto binding = parse_custom_binding(found->second);
  if (!binding) return std::nullopt;
  return std::move(*binding);
}

std::string record_nonce(const std::map<std::string, std::string>& plain, const CustomRecord& record) {
  auto binding = record_binding(plain, record);
  return binding ? std::move(binding->nonce) : std::string();
}

bool holds_record(const AuthFile& file, const CustomRecord& record) {
  const std::string key(record.key_name);
  return file.plain.contains(std::string(record.binding_name)) || file.plain.contains(key) || file.keychain.contains(key);
}

bool holds_key(const AuthFile& file, const CustomRecord& record) {
  const std::string key(record.key_name);
  return file.plain.contains(key) || file.keychain.contains(key);
}

void forget_record(AuthFile& file, const CustomRecord& record) {
  file.plain.erase(std::string(record.binding_name));
  file.plain.erase(std::string(record.key_name));
  file.keychain.erase(std::string(record.key_name));
}

bool is_custom_entry(std::string_view name) {
  return name == kCustomKeyName || name == kCustomBindingName || name == kCustomStagedKeyName ||
         name == kCustomStagedBindingName;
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
  return record_nonce(plain, kInUse);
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
  if (name != kCustomKeyName && name != kCustomStagedKeyName) return std::move(*stored);
  auto bound = parse_bound_key(**stored);
  if (!bound) {
    log::warn(kApiKeysLog, "the custom endpoint's stored key is malformed; treating it as absent");
    return std::optional<std::string>();
  }
  if (bound->nonce != record_nonce(plain, name == kCustomKeyName ? kInUse : kStaged)) {
    log::warn(kApiKeysLog, "the custom endpoint's key is bound to another endpoint record; treating it as absent");
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(bound->key));
}

namespace {

// The key of one record: its plain entry, else its keychain entry.
std::expected<std::optional<std::string>, StoreError> read_record_key(const ApiKeyStore& store, const AuthFile& file,
                                                                      const CustomRecord& record) {
  const std::string name(record.key_name);
  if (const auto plain = file.plain.find(name); plain != file.plain.end()) return plain->second;
  if (store.backend() && file.keychain.contains(name)) return store.read_keychain_api_key(name, file.plain);
  return std::optional<std::string>();
}

// The key of the record that `binding_id` names; none when it names neither record.
std::expected<std::optional<std::string>, StoreError> read_named_key(const ApiKeyStore& store, const AuthFile& file,
                                                                     std::string_view binding_id) {
  if (record_nonce(file.plain, kInUse) == binding_id) return read_record_key(store, file, kInUse);
  if (auto staged = record_binding(file.plain, kStaged); staged && staged->nonce == binding_id) {
    return read_record_key(store, file, kStaged);
  }
  if (holds_key(file, kInUse) || holds_key(file, kStaged)) {
    log::warn(kApiKeysLog, "the custom endpoint's key is bound to another endpoint record; treating it as absent");
  }
  return std::optional<std::string>();
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> ApiKeyStore::read_custom_endpoint_key(
    std::string_view binding_id) const {
  if (auto from_env = environment_api_key(kCustomKeyName)) return from_env;
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_named_key(*this, *file, binding_id);
}

std::expected<std::optional<std::string>, StoreError> ApiKeyStore::read_api_key(std::string_view name) const {
  if (auto from_env = environment_api_key(name)) return from_env;
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  if (name == kCustomKeyName) {
    if (settings_path_) return read_named_key(*this, *file, read_section_binding(*settings_path_).id);
    return read_record_key(*this, *file, kInUse);
  }
  if (name == kCustomStagedKeyName || name == kCustomStagedBindingName) {
    return std::optional<std::string>();  // the staged record is no key of its own
  }
  if (const auto plain = file->plain.find(std::string(name)); plain != file->plain.end()) return plain->second;
  if (backend_ && file->keychain.contains(std::string(name))) return read_keychain_api_key(name, file->plain);
  return std::optional<std::string>();
}

std::expected<std::map<std::string, std::string>, StoreError> ApiKeyStore::read_all_api_keys() const {
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  std::map<std::string, std::string> keys;
  for (const auto& [name, text] : file->plain) {
    if (!is_custom_entry(name) || name == kCustomBindingName) keys[name] = text;
  }
  auto custom = settings_path_ ? read_named_key(*this, *file, read_section_binding(*settings_path_).id)
                               : read_record_key(*this, *file, kInUse);
  if (!custom) return std::unexpected(std::move(custom.error()));
  if (*custom) keys[std::string(kCustomKeyName)] = std::move(**custom);
  if (!backend_) return keys;
  for (const auto& name : file->keychain) {
    if (keys.contains(name) || is_custom_entry(name)) continue;
    auto key = read_keychain_api_key(name, file->plain);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) keys[name] = std::move(**key);
  }
  return keys;
}

std::expected<void, StoreError> ApiKeyStore::set_api_key(std::string_view name, std::string_view value) const {
  if (name == kKeychainMember || is_custom_entry(name)) {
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

namespace {

// Writes one record into `file` (the keychain entry at once, auth.json by the caller): the key
// bound to the binding's nonce, or no key, and the binding.
std::expected<void, StoreError> put_record(const ApiKeyStore& store, AuthFile& file, const CustomRecord& record,
                                           const CustomBinding& binding, const std::optional<std::string>& key) {
  const std::string name(record.key_name);
  if (const auto& backend = store.backend()) {
    if (key) {
      auto written = backend->secret_set(secrets::kAppService, keychain_account(name), serialize_bound_key(binding.nonce, *key));
      if (!written) return std::unexpected(secrets::to_store_error(written.error()));
      file.keychain.insert(name);
    } else {
      auto deleted = backend->secret_delete(secrets::kAppService, keychain_account(name));
      if (!deleted) return std::unexpected(secrets::to_store_error(deleted.error()));
      file.keychain.erase(name);
    }
    file.plain.erase(name);
  } else if (key) {
    file.plain[name] = *key;
  } else {
    file.plain.erase(name);
    file.keychain.erase(name);
  }
  file.plain[std::string(record.binding_name)] = serialize_custom_binding(binding);
  return {};
}

// Once auth.json no longer lists it, the staged keychain entry goes: a copy of a key left there
// by a failure is replaced by the next save's.
void remove_staged_secret(const ApiKeyStore& store) {
  if (!store.backend()) return;
  if (auto deleted = store.backend()->secret_delete(secrets::kAppService, keychain_account(kCustomStagedKeyName)); !deleted) {
    log::warn(kApiKeysLog, "the custom endpoint's staged key could not be removed from the keychain error={}",
              deleted.error().text());
  }
}

// The staged record becomes the one in use: its key written as the one in use first, then
// auth.json; a stop in between leaves the staged record, which a read of the section that names
// it still finds, and which the next settling promotes again.
// A staged key kept in the keychain that this process cannot reach (no keychain in use: a
// start without a session bus) is not "no key": the record waits, whole, for a start that
// reads it (a save meanwhile replaces it, as it replaces any staged record).
std::expected<void, StoreError> promote_staged(const ApiKeyStore& store, AuthFile& file) {
  auto binding = record_binding(file.plain, kStaged);
  if (!binding) return {};
  const std::string staged_key(kStaged.key_name);
  if (!store.backend() && file.keychain.contains(staged_key) && !file.plain.contains(staged_key)) {
    log::warn(kApiKeysLog, "the custom endpoint's staged key is in the keychain, which is not in use; it waits for a "
                           "start that can read it");
    return {};
  }
  auto key = read_record_key(store, file, kStaged);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto put = put_record(store, file, kInUse, *binding, *key); !put) return put;
  forget_record(file, kStaged);
  if (auto written = write_auth_file(store.auth_path(), file); !written) return written;
  remove_staged_secret(store);
  return {};
}

std::expected<void, StoreError> drop_staged(const ApiKeyStore& store, AuthFile& file) {
  forget_record(file, kStaged);
  if (auto written = write_auth_file(store.auth_path(), file); !written) return written;
  remove_staged_secret(store);
  return {};
}

// What the section says of a staged record, applied to `file` (and auth.json).
std::expected<void, StoreError> settle_staged(const ApiKeyStore& store, AuthFile& file, const SectionBinding& section) {
  if (!holds_record(file, kStaged)) return {};
  const auto staged = record_binding(file.plain, kStaged);
  const bool named = staged && staged->nonce == section.id;
  const bool deleted = staged && staged->base_url.empty() && section.id.empty() && !section.names_endpoint;
  if (named || deleted) return promote_staged(store, file);
  if (record_nonce(file.plain, kInUse) == section.id) return drop_staged(store, file);
  return {};  // the section names neither: the next save replaces the staged record
}

// Checks the key's text, then changes the auth file under its lock.
template <typename Change>
std::expected<void, StoreError> change_auth_file_for_key(const std::filesystem::path& auth_path,
                                                         const std::optional<std::string>& key, Change change) {
  if (key) {
    if (auto usable = check_api_key_text(*key); !usable) return usable;
  }
  std::lock_guard hold(auth_file_lock(auth_path));
  auto file = read_auth_file(auth_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return change(*file);
}

}  // namespace

std::expected<void, StoreError> ApiKeyStore::stage_custom_endpoint_key(const CustomBinding& binding,
                                                                       const std::optional<std::string>& key) const {
  return change_auth_file_for_key(auth_path_, key, [&](AuthFile& file) -> std::expected<void, StoreError> {
    // A record the section names is never overwritten: an earlier save's is settled first.
    if (settings_path_) {
      if (auto settled = settle_staged(*this, file, read_section_binding(*settings_path_)); !settled) return settled;
    }
    if (auto put = put_record(*this, file, kStaged, binding, key); !put) return put;
    return write_auth_file(auth_path_, file);
  });
}

std::expected<void, StoreError> ApiKeyStore::settle_custom_endpoint_key() const {
  if (!settings_path_) return {};
  std::lock_guard hold(auth_file_lock(auth_path_));
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  return settle_staged(*this, *file, read_section_binding(*settings_path_));
}

std::expected<void, StoreError> ApiKeyStore::store_custom_endpoint_key(const CustomBinding& binding,
                                                                       const std::optional<std::string>& key) const {
  return change_auth_file_for_key(auth_path_, key, [&](AuthFile& file) -> std::expected<void, StoreError> {
    if (auto put = put_record(*this, file, kInUse, binding, key); !put) return put;
    const bool had_staged = holds_record(file, kStaged);
    forget_record(file, kStaged);
    if (auto written = write_auth_file(auth_path_, file); !written) return written;
    if (had_staged) remove_staged_secret(*this);
    return {};
  });
}

std::expected<std::size_t, StoreError> ApiKeyStore::move_plain_api_keys() const {
  if (!backend_) return 0;
  std::lock_guard hold(auth_file_lock(auth_path_));
  auto file = read_auth_file(auth_path_);
  if (!file) return std::unexpected(std::move(file.error()));
  std::vector<std::string> moved;
  for (const auto& [name, text] : file->plain) {
    if (name == kCustomBindingName || name == kCustomStagedBindingName) continue;
    // Each custom key is bound to the nonce of its own record's binding.
    const std::string value = name == kCustomKeyName         ? serialize_bound_key(record_nonce(file->plain, kInUse), text)
                              : name == kCustomStagedKeyName ? serialize_bound_key(record_nonce(file->plain, kStaged), text)
                                                             : text;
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
