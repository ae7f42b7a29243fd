#pragma once
// The system keychain: every secret kept for the learner (provider keys, the custom
// endpoint's key, ChatGPT tokens, the knowledge-base token, the remote device token) goes
// there when the keychain passes the start-up probe. Entries live under the service
// "io.corvanel.app", addressed by account names the owners choose ("chatgpt/tokens", ...).
// Without a usable keychain the owners keep their secrets in their own files (mode 0600).
//
//   auto store = open_secret_store();                  // once per process; null: no keychain
//   auto key = read_app_secret(store, "api-key/X");    // absent without a store
//   if (auto w = write_app_secret_verified(store, "api-key/X", value); !w) ... w.error().text()
//
// No secret value ever appears in a log line or an error text of this module.
#include "store/store_error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace corvanel::store::secrets {

inline constexpr std::string_view kAppService = "io.corvanel.app";
inline constexpr std::string_view kProbeAccount = "probe/startup";

struct SecretError {
  struct Unavailable {
    std::string text;
  };
  struct Unreadable {
    std::string account;
    std::string detail;
  };
  struct TooLarge {
    std::string account;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
  };
  struct NoStore {};
  using Cause = std::variant<Unavailable, Unreadable, TooLarge, NoStore>;
  Cause cause;

  static SecretError unavailable(std::string text) { return {Unavailable{std::move(text)}}; }
  static SecretError unreadable(std::string account, std::string detail) {
    return {Unreadable{std::move(account), std::move(detail)}};
  }
  static SecretError too_large(std::string account, std::uint64_t size, std::uint64_t limit) {
    return {TooLarge{std::move(account), size, limit}};
  }
  static SecretError no_store() { return {NoStore{}}; }

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(cause);
  }
  // "the system keychain is unavailable: ...", "a keychain entry is unreadable (<account>): ...",
  // "a keychain entry is too large (<account>): <n> bytes, limit <m>", "no system keychain is in
  // use (credentials stay in protected files)".
  std::string text() const;
};

// A keychain failure as the stores answer it: kind CredentialStore with the text above.
StoreError to_store_error(const SecretError& error);

using SecretText = std::expected<std::optional<std::string>, SecretError>;
using SecretDone = std::expected<void, SecretError>;

// A keychain as the system uses it; shared between threads.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::string debug_description() const = 0;
  // Absent: no such entry.
  [[nodiscard]] virtual SecretText secret_get(std::string_view service, std::string_view account) = 0;
  [[nodiscard]] virtual SecretDone secret_set(std::string_view service, std::string_view account,
                                              std::string_view value) = 0;
  // A missing entry counts as deleted.
  [[nodiscard]] virtual SecretDone secret_delete(std::string_view service, std::string_view account) = 0;
  virtual std::string_view secret_backend_name() const = 0;
};

// One entry per (service, account), text values; what Chunked builds on.
class KeyringEntries {
 public:
  virtual ~KeyringEntries() = default;
  virtual std::string debug_description() const = 0;
  virtual std::string_view backend_name() const = 0;
  // Absent: no such entry. Bytes that are not UTF-8 are an Unreadable error.
  [[nodiscard]] virtual SecretText keyring_get_text(std::string_view service, std::string_view account) = 0;
  [[nodiscard]] virtual SecretDone keyring_set_text(std::string_view service, std::string_view account,
                                                    std::string_view text) = 0;
  // A missing entry counts as deleted.
  [[nodiscard]] virtual SecretDone keyring_delete_entry(std::string_view service, std::string_view account) = 0;
};

using SecretStore = std::shared_ptr<SecretBackend>;

// The service-level operations; the service is always kAppService.
[[nodiscard]] SecretText read_app_secret(const SecretStore& store, std::string_view account);
[[nodiscard]] SecretDone write_app_secret(const SecretStore& store, std::string_view account, std::string_view value);
[[nodiscard]] SecretDone delete_app_secret(const SecretStore& store, std::string_view account);
// Writes, reads back and compares; a silent store (nothing or something else read back) is
// Unreadable "the value read back does not match what was written".
[[nodiscard]] SecretDone write_app_secret_verified(const SecretStore& store, std::string_view account,
                                                   std::string_view value);

// How long the start-up probe may take: a Secret Service that prompts (to create or unlock its
// collection) with no prompter to show never answers, and the program must still start; long
// enough for a learner to type the keychain's password at a real prompt.
inline constexpr std::chrono::milliseconds kSecretProbeLimit{60'000};

// Writes, reads back and deletes a random probe value under "probe/startup"; answers the
// store when all of that works within `limit`, else null (logged: credentials then stay in
// protected files). A probe past its limit is left to finish on its own thread.
SecretStore probe_secret_store(std::expected<SecretStore, SecretError> candidate,
                               std::chrono::milliseconds limit = kSecretProbeLimit);

// The Secret Service (through libsecret) wrapped in Chunked, probed; no store without a session
// bus. Call once per process.
SecretStore open_secret_store();

}  // namespace corvanel::store::secrets
