/*
 * Opens the application's credential store and carries out reads, writes and deletes on it.
 * Opening puts a Chunked layer over KeyringBackend, sends a random value through it on a detached
 * thread, and hands out the store only if that round trip succeeds in time. Otherwise callers hold
 * a null SecretStore, which the operations accept: a read finds nothing, a delete succeeds, and a
 * write is refused with NoStore.
 */
#include "store/secrets/secret_backend.h"

#include "base/ids.h"
#include "base/log.h"
#include "store/secrets/chunked.h"
#include "store/secrets/keyring_backend.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <thread>

namespace corvanel::store::secrets {

namespace {

constexpr std::string_view kSecretBackendLog = "corvanel_store::secrets";

// std::visit needs an overload here for every alternative of SecretError::Cause, so a new
// alternative without one does not compile.
struct ErrorText {
  std::string operator()(const SecretError::Unavailable& e) const {
    return "the system keychain is unavailable: " + e.text;
  }
  std::string operator()(const SecretError::Unreadable& e) const {
    return fmt::format("a keychain entry is unreadable ({}): {}", e.account, e.detail);
  }
  std::string operator()(const SecretError::TooLarge& e) const {
    return fmt::format("a keychain entry is too large ({}): {} bytes, limit {}", e.account, e.size, e.limit);
  }
  std::string operator()(const SecretError::NoStore&) const {
    return "no system keychain is in use (credentials stay in protected files)";
  }
};

[[nodiscard]] SecretDone run_probe(SecretBackend& store) {
  std::string value;
  try {
    // A fresh value for each run keeps an entry left behind by an earlier probe from passing as
    // this one's read-back.
    value = base::random_hex_token();
  } catch (const std::exception& e) {
    return std::unexpected(SecretError::unavailable(std::string("probe value: ") + e.what()));
  }
  if (auto set = store.secret_set(kAppService, kProbeAccount, value); !set) return set;
  auto read = store.secret_get(kAppService, kProbeAccount);
  auto deleted = store.secret_delete(kAppService, kProbeAccount);  // also after a failed read
  // The read's error outranks the delete's, whose result counts only once the value has matched.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read || **read != value) {
    return std::unexpected(SecretError::unreadable(std::string(kProbeAccount), "the probe value did not read back"));
  }
  // A keychain that stores and reads but cannot delete fails the probe here.
  return deleted;
}

}  // namespace

StoreError to_store_error(const SecretError& error) { return StoreError::credential_store(error.text()); }

std::string SecretError::text() const { return std::visit(ErrorText{}, cause); }

SecretText read_app_secret(const SecretStore& store, std::string_view account) {
  if (!store) return std::optional<std::string>();
  return store->secret_get(kAppService, account);
}

SecretDone write_app_secret(const SecretStore& store, std::string_view account, std::string_view value) {
  if (!store) return std::unexpected(SecretError::no_store());
  return store->secret_set(kAppService, account, value);
}

SecretDone delete_app_secret(const SecretStore& store, std::string_view account) {
  if (!store) return {};
  return store->secret_delete(kAppService, account);
}

// Success means that a separate read returned exactly the bytes written. An error can come after
// the write took effect, so it does not tell the caller that the earlier value is still in place.
SecretDone write_app_secret_verified(const SecretStore& store, std::string_view account, std::string_view value) {
  if (!store) return std::unexpected(SecretError::no_store());
  if (auto set = store->secret_set(kAppService, account, value); !set) return set;
  auto read = store->secret_get(kAppService, account);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read || **read != value) {
    return std::unexpected(
        SecretError::unreadable(std::string(account), "the value read back does not match what was written"));
  }
  return {};
}

SecretStore probe_secret_store(std::expected<SecretStore, SecretError> candidate, std::chrono::milliseconds limit) {
  // An error and an expected that holds a null pointer both end here; error() may be read only in
  // the first case, hence the choice of reason.
  if (!candidate || !*candidate) {
    const std::string reason = candidate ? std::string("no store") : candidate.error().text();
    log::warn(kSecretBackendLog, "no system keychain; credentials stay in protected files reason={}", reason);
    return nullptr;
  }
  SecretStore store = std::move(*candidate);
  // On a thread of its own, so that a keychain that never answers costs the start `limit` and
  // one thread blocked in it, not the program.
  auto outcome = std::make_shared<std::promise<SecretDone>>();
  auto probed_later = outcome->get_future();
  // The thread holds its own shared_ptr copies of the store and the promise, because after a
  // timeout this function has returned while the probe may still use both.
  std::thread([store, outcome] {
    try {
      outcome->set_value(run_probe(*store));
    } catch (const std::exception& e) {
      // An exception that leaves a thread's function terminates the program, so it becomes a
      // failed probe instead.
      outcome->set_value(std::unexpected(SecretError::unavailable(std::string("probe failed: ") + e.what())));
    }
  }).detach();
  // With the default limit of 60000 ms, an answer after 61 s changes nothing: null has already
  // been returned and the late result is dropped.
  if (probed_later.wait_for(limit) != std::future_status::ready) {
    log::warn(kSecretBackendLog, "the system keychain did not answer its startup check within {} ms; credentials "
              "stay in protected files backend={}", limit.count(), store->secret_backend_name());
    return nullptr;
  }
  if (auto probed = probed_later.get(); !probed) {
    log::warn(kSecretBackendLog, "the system keychain failed its startup check; credentials stay in protected files "
              "backend={} reason={}", store->secret_backend_name(), probed.error().text());
    return nullptr;
  }
  log::info(kSecretBackendLog, "credentials are stored in the system keychain backend={}", store->secret_backend_name());
  return store;
}

SecretStore open_secret_store() {
  // A server without a desktop session (the usual case) is told apart without loading the
  // Secret Service client: it would fail the probe all the same, only later.
  if (auto reason = no_session_bus_reason()) return probe_secret_store(std::unexpected(SecretError::unavailable(*reason)));
  // Blocks the caller until the probe answers or the default limit has passed.
  return probe_secret_store(SecretStore(std::make_shared<Chunked>(std::make_shared<KeyringBackend>(), kKeyringEntryLimit)));
}

}  // namespace corvanel::store::secrets
