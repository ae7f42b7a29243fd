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

SecretError platform_failure(const GError* error) {
  return SecretError::unavailable(std::string("platform failure: ") +
                                  (error && error->message ? error->message : "unknown error"));
}

}  // namespace

SecretText KeyringBackend::keyring_get_text(std::string_view service, std::string_view account) {
  const auto& api = secret_service();
  if (!api) return std::unexpected(api.error());
  const std::string s(service), a(account);
  ErrorGuard failed{*api};
  SecretValue* value = api->lookup(schema_for(service), nullptr, &failed.error, "service", s.c_str(), "account",
                                   a.c_str(), nullptr);
  if (failed.error) return std::unexpected(platform_failure(failed.error));
  if (!value) return std::optional<std::string>();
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
  const std::string s(service), a(account);
  const std::string label = a + "." + s;
  SecretValue* value = api->value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  ErrorGuard failed{*api};
  const gboolean stored = api->store(schema_for(service), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                     &failed.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  api->value_unref(value);
  if (!stored || failed.error) return std::unexpected(platform_failure(failed.error));
  return {};
}

SecretDone KeyringBackend::keyring_delete_entry(std::string_view service, std::string_view account) {
  const auto& api = secret_service();
  if (!api) return std::unexpected(api.error());
  const std::string s(service), a(account);
  ErrorGuard failed{*api};
  api->clear(schema_for(service), nullptr, &failed.error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // Clearing nothing is no error: a missing entry counts as deleted.
  if (failed.error) return std::unexpected(platform_failure(failed.error));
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
