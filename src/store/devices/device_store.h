#pragma once
// The paired remote devices, kept in remote-devices.json with only the SHA-256 of each
// device token. The file may change under us (the command line pairs and revokes from a
// second process), so the in-memory list is a copy that is reread whenever the file's stamp
// changed and unconditionally before every change; writers of every process serialise on an
// exclusive lock of "<file>.lock".
//
// Lock order: cross-process lock, store lock. The token check holds the store lock and only
// tries the cross-process lock, so it never waits for another process. No lock is held across
// a suspension: every call here blocks and belongs on the blocking pool.
//
//   auto devices = store::open_device_store(data_dir);
//   auto added = devices->register_device("Laptop");   // token shown once: added->token
//   auto seen = devices->verify_device_token(token);    // the device, or nothing
//
// Failures are StoreError values: a refused name is invalid_argument, a taken name
// already_exists, revoking an unknown name not_found; an unreadable list ("the device list is
// unreadable: <cause>"), a failed save ("the device list could not be saved: <cause>") and a
// failed token mint ("could not mint a device token: <cause>") are messages, and a lock file
// that cannot be taken is an I/O error worded "the device list could not be saved".
//
// Whoever ends a device's event streams watches the list through `set_list_observer`.
#include "base/json.h"
#include "store/integration_files.h"
#include "store/store_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvanel::store {

// The public view of a device: never its hash.
struct DeviceInfo {
  std::string name;
  std::string created_at;
  std::optional<std::string> last_seen_at;

  Json to_json() const;  // {"name", "createdAt", "lastSeenAt" (null when never seen)}
};

// What pairing answers; the token is shown this once and stored nowhere.
struct RegisteredDevice {
  std::string name;
  std::string token;
};

// A device whose token checked out.
struct VerifiedDevice {
  std::string name;
  std::string token_sha256;
};

// Milliseconds since the Unix epoch.
using MillisClock = std::function<std::uint64_t()>;
// `size` random bytes, or the generator's error.
using RandomSource = std::function<std::expected<std::string, std::error_code>(std::size_t size)>;
// Sees the list (under the store lock) after every read of the file and every save.
using DeviceListObserver = std::function<void(const std::vector<DeviceRecord>& devices)>;

// Trims Unicode white space; 1 to 64 characters that are letters, numerals, space, '-', '_'
// or '.'.
[[nodiscard]] std::expected<std::string, StoreError> check_device_name(std::string_view name);
// Lower-case hex SHA-256 of the token's bytes.
std::string token_sha256_hex(std::string_view token);
// "cvd_" and 64 hex digits of either case (68 bytes).
bool is_device_token_shaped(std::string_view token);

class DeviceStore {
 public:
  DeviceStore(std::filesystem::path file, MillisClock clock, RandomSource random);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lock_path() const;

  // Set once, before the store is shared.
  void set_list_observer(DeviceListObserver observer) { observer_ = std::move(observer); }

  // A failing random source refuses with "could not mint a device token: <cause>".
  [[nodiscard]] std::expected<RegisteredDevice, StoreError> register_device(std::string_view name);
  [[nodiscard]] std::expected<std::vector<DeviceInfo>, StoreError> list_devices();
  // Answers the stored name of the removed device.
  [[nodiscard]] std::expected<std::string, StoreError> revoke_device_token(std::string_view name);

  // Never fails: an unreadable device file refuses every token. Records the device's
  // last use at most once a minute.
  std::optional<VerifiedDevice> verify_device_token(std::string_view token);
  // Runs `action` under the store lock when the device is listed with that hash; answers
  // whether it was.
  bool while_listed(const VerifiedDevice& device, const std::function<void()>& action);
  // Rereads a changed file; answers the error of an unreadable one.
  [[nodiscard]] std::expected<void, StoreError> recheck();

 private:
  struct FileStamp {
    enum class State { never_read, absent, present } state = State::never_read;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  static FileStamp stamp_of(const std::filesystem::path& path);
  // The caller holds mutex_. `force` rereads even when the stamp is unchanged.
  [[nodiscard]] std::expected<void, StoreError> load_locked(bool force);
  // Saves the list; on failure puts `previous` back and forces the next use to reread, so an
  // unsaved change is never acted on.
  [[nodiscard]] std::expected<void, StoreError> commit_locked(std::vector<DeviceRecord> previous);
  std::optional<std::size_t> find_by_digest_locked(const std::array<std::uint8_t, 32>& digest) const;
  void notify_locked() const;

  const std::filesystem::path path_;
  const MillisClock clock_;
  const RandomSource random_;
  DeviceListObserver observer_;

  std::mutex mutex_;  // the store lock
  std::vector<DeviceRecord> devices_;
  FileStamp stamp_;
  std::map<std::string, std::uint64_t> last_seen_attempts_;
};

// remote-devices.json in the data folder, on the system clock and random generator.
std::shared_ptr<DeviceStore> open_device_store(const std::filesystem::path& data_dir);
std::shared_ptr<DeviceStore> open_device_store_with_clock(std::filesystem::path file, MillisClock clock,
                                                          RandomSource random = {});

}  // namespace corvanel::store
