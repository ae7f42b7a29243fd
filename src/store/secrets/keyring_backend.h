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

// Why no session bus can be reached from this process, or nullopt when one may be there (then
// only a call tells). Reads the environment and one file name; loads nothing.
std::optional<std::string> no_session_bus_reason();

}  // namespace corvanel::store::secrets
