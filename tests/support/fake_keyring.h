#pragma once
// An in-memory keychain for tests that can be made to misbehave: writes accepted and then
// forgotten, read, write or delete failures (for every account or the ones that match), a
// limit on one entry's size, and entries holding bytes that are not UTF-8.
#include "store/secrets/secret_backend.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvanel::testing {

class FakeKeyring final : public store::secrets::KeyringEntries {
 public:
  using SecretError = store::secrets::SecretError;

  bool forget_writes = false;                 // writes succeed, nothing is kept
  std::optional<std::string> fail_reads_of;   // account prefix ("" for all)
  std::optional<std::string> fail_writes_of;  // account prefix
  std::optional<std::string> fail_deletes_of; // account prefix
  std::optional<std::size_t> entry_limit;     // larger writes fail with TooLarge

  std::string debug_description() const override { return "FakeKeyring"; }
  std::string_view backend_name() const override { return "fake keychain"; }

  store::secrets::SecretText keyring_get_text(std::string_view service, std::string_view account) override {
    std::lock_guard hold(mutex_);
    ++reads;
    if (matches(fail_reads_of, account)) return std::unexpected(SecretError::unavailable("platform failure: read"));
    const auto found = entries_.find(key(service, account));
    if (found == entries_.end()) return std::optional<std::string>();
    if (found->second.find('\xff') != std::string::npos) {
      return std::unexpected(SecretError::unreadable(std::string(account), "the stored value is not UTF-8"));
    }
    return std::optional<std::string>(found->second);
  }

  store::secrets::SecretDone keyring_set_text(std::string_view service, std::string_view account,
                                              std::string_view text) override {
    std::lock_guard hold(mutex_);
    ++writes;
    if (matches(fail_writes_of, account)) return std::unexpected(SecretError::unavailable("platform failure: write"));
    if (entry_limit && text.size() > *entry_limit) {
      return std::unexpected(SecretError::too_large(std::string(account), text.size(), *entry_limit));
    }
    if (!forget_writes) entries_[key(service, account)] = std::string(text);
    return {};
  }

  store::secrets::SecretDone keyring_delete_entry(std::string_view service, std::string_view account) override {
    std::lock_guard hold(mutex_);
    if (matches(fail_deletes_of, account)) return std::unexpected(SecretError::unavailable("platform failure: delete"));
    entries_.erase(key(service, account));
    return {};
  }

  // Direct access, bypassing the failure switches.
  void put_raw(std::string_view service, std::string_view account, std::string bytes) {
    std::lock_guard hold(mutex_);
    entries_[key(service, account)] = std::move(bytes);
  }
  std::optional<std::string> raw(std::string_view service, std::string_view account) const {
    std::lock_guard hold(mutex_);
    const auto found = entries_.find(key(service, account));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  // Accounts of one service, in order.
  std::vector<std::string> accounts(std::string_view service) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    const std::string prefix = std::string(service) + "\n";
    for (const auto& [k, v] : entries_) {
      if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
    }
    return out;
  }

  int reads = 0;
  int writes = 0;

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  static bool matches(const std::optional<std::string>& prefix, std::string_view account) {
    return prefix && account.starts_with(*prefix);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

}  // namespace corvanel::testing
