#include "store/secrets/keyring_backend.h"

#include "base/unicode.h"
#include "platform/shared_library.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace corvanel::store::secrets {

namespace {

// libsecret and GLib below it (about fifteen shared objects) are loaded on the first keychain
// call, not with the program: a server without a desktop session never loads them. Only the
// declarations of <libsecret/secret.h> are used; every function comes through this binding.
struct SecretServiceBinding {
  decltype(&secret_password_lookup_binary_sync) lookup = nullptr;
  decltype(&secret_password_store_binary_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_quark_to_string) quark_name = nullptr;
  decltype(&secret_attributes_build) attributes_build = nullptr;
  decltype(&secret_service_search_sync) search = nullptr;
  decltype(&secret_item_get_locked) item_locked = nullptr;
  decltype(&g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&g_list_free_full) list_free_full = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
};

constexpr const char* kLibsecretFile = "libsecret-1.so.0";

template <class Function>
bool bind_secret_function(const platform::SharedLibrary& library, const char* name, Function*& slot,
                          std::string& missing) {
  slot = library.function<Function>(name);
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

std::expected<SecretServiceBinding, SecretError> load_secret_service() {
  auto library = platform::SharedLibrary::open(kLibsecretFile);
  if (!library) return std::unexpected(SecretError::unavailable("platform failure: " + library.error()));
  SecretServiceBinding binding;
  std::string missing;
  bind_secret_function(*library, "secret_password_lookup_binary_sync", binding.lookup, missing);
  bind_secret_function(*library, "secret_password_store_binary_sync", binding.store, missing);
  bind_secret_function(*library, "secret_password_clear_sync", binding.clear, missing);
  bind_secret_function(*library, "secret_value_new", binding.value_new, missing);
  bind_secret_function(*library, "secret_value_get", binding.value_get, missing);
  bind_secret_function(*library, "secret_value_unref", binding.value_unref, missing);
  bind_secret_function(*library, "g_error_free", binding.error_free, missing);
  bind_secret_function(*library, "g_quark_to_string", binding.quark_name, missing);
  bind_secret_function(*library, "secret_attributes_build", binding.attributes_build, missing);
  bind_secret_function(*library, "secret_service_search_sync", binding.search, missing);
  bind_secret_function(*library, "secret_item_get_locked", binding.item_locked, missing);
  bind_secret_function(*library, "g_hash_table_unref", binding.hash_table_unref, missing);
  bind_secret_function(*library, "g_list_free_full", binding.list_free_full, missing);
  bind_secret_function(*library, "g_object_unref", binding.object_unref, missing);
  if (!missing.empty()) {
    return std::unexpected(SecretError::unavailable(std::string("platform failure: ") + kLibsecretFile +
                                                    " has no " + missing));
  }
  return binding;
}

// Loaded once per process; a failed load is kept too, so every call answers the same error.
const std::expected<SecretServiceBinding, SecretError>& secret_service() {
  static const auto binding = load_secret_service();
  return binding;
}

// One schema per service name, kept for the life of the process (libsecret keeps a pointer).
const SecretSchema* schema_for(std::string_view service) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::unique_ptr<SecretSchema>> schemas;
  static std::unordered_map<std::string, std::unique_ptr<std::string>> names;
  std::lock_guard hold(lock);
  const std::string key(service);
  auto& schema = schemas[key];
  if (!schema) {
    auto& name = names[key];
    name = std::make_unique<std::string>(key);
    schema = std::make_unique<SecretSchema>();
    schema->name = name->c_str();
    schema->flags = SECRET_SCHEMA_NONE;
    schema->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema->attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  return schema.get();
}

struct ErrorGuard {
  const SecretServiceBinding& binding;
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) binding.error_free(error);
  }
};

KeyringFailure failure_of(const SecretServiceBinding& api, const GError& error) {
  const char* domain = api.quark_name(error.domain);
  return {domain ? domain : "", error.code, error.message ? error.message : "unknown error"};
}

SecretError failure_error(const SecretServiceBinding& api, const GError* error) {
  if (!error) return SecretError::unavailable("platform failure: unknown error");
  return keyring_failure_error(failure_of(api, *error), no_session_bus_reason().has_value());
}

std::optional<SecretError> invalid_entry_name(std::string_view service, std::string_view account) {
  if (auto invalid = invalid_keyring_attribute("service", service)) return invalid;
  return invalid_keyring_attribute("account", account);
}

// libsecret answers a read or a delete of an entry in a locked collection whose unlock was
// refused, or could not be asked for, as if there were no entry. A search that unlocks nothing
// tells the two apart.
std::optional<SecretError> locked_entry(const SecretServiceBinding& api, const SecretSchema* schema,
                                        const std::string& service, const std::string& account) {
  GHashTable* attributes =
      api.attributes_build(schema, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (!attributes) return std::nullopt;
  ErrorGuard failed{api};
  GList* items = api.search(nullptr, schema, attributes, SECRET_SEARCH_ALL, nullptr, &failed.error);
  api.hash_table_unref(attributes);
  if (failed.error) return failure_error(api, failed.error);
  bool locked = false;
  for (GList* at = items; at != nullptr; at = at->next) {
    if (api.item_locked(static_cast<SecretItem*>(at->data))) locked = true;
  }
  api.list_free_full(items, api.object_unref);
  if (!locked) return std::nullopt;
  return SecretError::unavailable("no storage access: the entry's collection is locked");
}

}  // namespace

SecretError keyring_failure_error(const KeyringFailure& failure, bool no_session_bus) {
  const auto no_access = [&] { return SecretError::unavailable("no storage access: " + std::string(failure.message)); };
  if (failure.domain == "secret-error") {
    if (failure.code == SECRET_ERROR_IS_LOCKED) return no_access();
    if (failure.code == SECRET_ERROR_NO_SUCH_OBJECT) return SecretError::unavailable("entry not found");
  } else if (failure.domain == "g-dbus-error-quark") {
    switch (failure.code) {
      // The Secret Service is not on the bus, cannot be started, or the bus refuses us.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        return no_access();
      default:
        break;
    }
  } else if (failure.domain == "g-io-error-quark") {
    // The session bus itself: gone, refusing, or not there at all ("Cannot autolaunch D-Bus ...").
    if (no_session_bus || failure.code == G_IO_ERROR_CONNECTION_REFUSED || failure.code == G_IO_ERROR_CLOSED ||
        failure.code == G_IO_ERROR_CONNECTION_CLOSED || failure.code == G_IO_ERROR_BROKEN_PIPE) {
      return no_access();
    }
  }
  return SecretError::unavailable("platform failure: " + std::string(failure.message));
}

bool keyring_failure_is_missing_entry(const KeyringFailure& failure) {
  return failure.domain == "secret-error" && failure.code == SECRET_ERROR_NO_SUCH_OBJECT;
}

std::optional<SecretError> invalid_keyring_attribute(std::string_view attribute, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return SecretError::unavailable("invalid " + std::string(attribute) + ": it holds a NUL character");
  }
  if (!base::is_valid_utf8(text)) return SecretError::unavailable("invalid " + std::string(attribute) + ": it is not UTF-8");
  return std::nullopt;
}

SecretText KeyringBackend::keyring_get_text(std::string_view service, std::string_view account) {
  const auto& api = secret_service();
  if (!api) return std::unexpected(api.error());
  if (auto invalid = invalid_entry_name(service, account)) return std::unexpected(std::move(*invalid));
  const std::string s(service), a(account);
  ErrorGuard failed{*api};
  SecretValue* value = api->lookup(schema_for(service), nullptr, &failed.error, "service", s.c_str(), "account",
                                   a.c_str(), nullptr);
  if (failed.error) {
    if (keyring_failure_is_missing_entry(failure_of(*api, *failed.error))) return std::optional<std::string>();
    return std::unexpected(failure_error(*api, failed.error));
  }
  if (!value) {
    if (auto locked = locked_entry(*api, schema_for(service), s, a)) return std::unexpected(std::move(*locked));
    return std::optional<std::string>();
  }
  gsize length = 0;
  const gchar* bytes = api->value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  api->value_unref(value);
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(SecretError::unreadable(a, "the stored value is not UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

SecretDone KeyringBackend::keyring_set_text(std::string_view service, std::string_view account, std::string_view text) {
  const auto& api = secret_service();
  if (!api) return std::unexpected(api.error());
  if (auto invalid = invalid_entry_name(service, account)) return std::unexpected(std::move(*invalid));
  const std::string s(service), a(account);
  const std::string label = a + "." + s;
  SecretValue* value = api->value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  ErrorGuard failed{*api};
  const gboolean stored = api->store(schema_for(service), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                     &failed.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  api->value_unref(value);
  if (!stored || failed.error) return std::unexpected(failure_error(*api, failed.error));
  return {};
}

SecretDone KeyringBackend::keyring_delete_entry(std::string_view service, std::string_view account) {
  const auto& api = secret_service();
  if (!api) return std::unexpected(api.error());
  if (auto invalid = invalid_entry_name(service, account)) return std::unexpected(std::move(*invalid));
  const std::string s(service), a(account);
  ErrorGuard failed{*api};
  const gboolean cleared =
      api->clear(schema_for(service), nullptr, &failed.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (failed.error) {
    if (keyring_failure_is_missing_entry(failure_of(*api, *failed.error))) return {};
    return std::unexpected(failure_error(*api, failed.error));
  }
  // Clearing nothing is no error (a missing entry counts as deleted), but for a locked entry.
  if (!cleared) {
    if (auto locked = locked_entry(*api, schema_for(service), s, a)) return std::unexpected(std::move(*locked));
  }
  return {};
}

std::optional<std::string> no_session_bus_reason() {
  // GLib's own order: the address variable, the bus socket in the user's runtime folder (else
  // the cache folder), then autolaunch through dbus-launch, which needs an X display.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || std::getenv("DISPLAY") != nullptr) return std::nullopt;
  std::filesystem::path runtime;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] != '\0') {
    runtime = dir;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] != '\0') {
    runtime = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    runtime = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;  // GLib would ask the password database: let it try
  }
  std::error_code ec;
  if (std::filesystem::exists(runtime / "bus", ec) || ec) return std::nullopt;
  return "no session bus (DBUS_SESSION_BUS_ADDRESS and DISPLAY are unset and " + (runtime / "bus").string() +
         " does not exist)";
}

}  // namespace corvanel::store::secrets
