#include "store/secrets/keyring_backend.h"

#include "base/unicode.h"

#include <libsecret/secret.h>

#include <memory>

namespace corvanel::store::secrets {

namespace {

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
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
};

SecretError platform_failure(const GError* error) {
  return SecretError::unavailable(std::string("platform failure: ") +
                                  (error && error->message ? error->message : "unknown error"));
}

}  // namespace

SecretText KeyringBackend::keyring_get_text(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  ErrorGuard failed;
  SecretValue* value = secret_password_lookup_binary_sync(schema_for(service), nullptr, &failed.error, "service",
                                                          s.c_str(), "account", a.c_str(), nullptr);
  if (failed.error) return std::unexpected(platform_failure(failed.error));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(SecretError::unreadable(a, "the stored value is not UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

SecretDone KeyringBackend::keyring_set_text(std::string_view service, std::string_view account, std::string_view text) {
  const std::string s(service), a(account);
  const std::string label = a + "." + s;
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  ErrorGuard failed;
  const gboolean stored = secret_password_store_binary_sync(schema_for(service), SECRET_COLLECTION_DEFAULT,
                                                            label.c_str(), value, nullptr, &failed.error, "service",
                                                            s.c_str(), "account", a.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || failed.error) return std::unexpected(platform_failure(failed.error));
  return {};
}

SecretDone KeyringBackend::keyring_delete_entry(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  ErrorGuard failed;
  secret_password_clear_sync(schema_for(service), nullptr, &failed.error, "service", s.c_str(), "account", a.c_str(),
                             nullptr);
  // Clearing nothing is no error: a missing entry counts as deleted.
  if (failed.error) return std::unexpected(platform_failure(failed.error));
  return {};
}

}  // namespace corvanel::store::secrets
