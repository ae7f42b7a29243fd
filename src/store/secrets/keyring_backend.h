#pragma once
// KeyringBackend: entries of the desktop's Secret Service (GNOME Keyring, KWallet, ...)
// through libsecret. The schema is named after the service and carries the attributes
// "service" and "account"; values are stored as their UTF-8 bytes in the default
// collection. Stateless; every call is independent. Without a session bus or a running
// Secret Service every call fails with Unavailable, which fails the start-up probe.
// libsecret itself is loaded on the first call (a missing library is Unavailable too).
#include "store/secrets/secret_backend.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::store::secrets {

inline constexpr std::string_view kSecretServiceName = "Secret Service";

class KeyringBackend final : public KeyringEntries {
 public:
  std::string debug_description() const override { return "KeyringBackend"; }
  std::string_view backend_name() const override { return kSecretServiceName; }
  [[nodiscard]] SecretText keyring_get_text(std::string_view service, std::string_view account) override;
  [[nodiscard]] SecretDone keyring_set_text(std::string_view service, std::string_view account,
                                            std::string_view text) override;
  [[nodiscard]] SecretDone keyring_delete_entry(std::string_view service, std::string_view account) override;
};

// What libsecret reported: the GError's domain by name ("secret-error", "g-dbus-error-quark",
// "g-io-error-quark", ...), its code and its message.
struct KeyringFailure {
  std::string_view domain;
  int code = 0;
  std::string_view message;
};

// The secret store's error for a failure: "no storage access: " and the message for a locked or
// refused collection and for a Secret Service or session bus that cannot be reached (an I/O
// failure while `no_session_bus` counts as one), "entry not found" for an item gone, and
// "platform failure: " and the message for the rest.
SecretError keyring_failure_error(const KeyringFailure& failure, bool no_session_bus);
// Whether the failure says that the entry does not exist (a read then has none, a delete is done).
bool keyring_failure_is_missing_entry(const KeyringFailure& failure);
// "invalid <attribute>: <reason>" for a service or account text that libsecret would refuse
// (not UTF-8) or cut short (a NUL character); none for a usable one.
std::optional<SecretError> invalid_keyring_attribute(std::string_view attribute, std::string_view text);

// Why no session bus can be reached from this process, or nullopt when one may be there (then
// only a call tells). Reads the environment and one file name; loads nothing.
std::optional<std::string> no_session_bus_reason();

}  // namespace corvanel::store::secrets
