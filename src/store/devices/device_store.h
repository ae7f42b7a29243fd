#pragma once
// The paired remote devices, kept in remote-devices.json with only the SHA-256 of each
// device token. The file may change under us (the command line pairs and revokes from a
// second process), so the in-memory list is a copy that is reread whenever the file's stamp
// changed and unconditionally before every change; writers of every process (pairing,
// revoking, recording a device's last use) serialise on an exclusive lock of "<file>.lock".
//
// The store lock guards only the copy in memory and is never held across file I/O. The
// token check, which lies on every device request, costs a look at the file's stamp (a
// reread only when it changed) and a comparison with the digests held in memory; it writes
// nothing: a device's last use is queued, at most once a minute per device, for
// `record_last_seen`, which the device watcher runs on the blocking pool. Lock order:
// cross-process lock, store lock.
//
//   auto devices = store::open_device_store(data_dir);
//   auto added = devices->register_device("Laptop");   // token shown once: added->token
//   auto seen = devices->verify_device_token(token);    // the device, or nothing
//   devices->record_last_seen();                        // later, off the request's thread
//
// Failures are StoreError values: a refused name is invalid_argument, a taken name
// already_exists, revoking an unknown name not_found; an unreadable list ("the device list is
// unreadable: <cause>"), a failed save ("the device list could not be saved: <cause>") and a
// failed token mint ("could not mint a device token: <cause>") are messages, and a lock file
// that cannot be taken is an I/O error worded "the device list could not be saved".
//
// Whoever ends a device's event streams watches the list through `set_list_observer`.
#include "base/json.h"
#include "platform/file_lock.h"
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

// What a revocation answers: the stored name, and whether the device was removed by an earlier
// revocation whose flush to the disk failed, which this one found flushed now (`earlier`).
struct RevokedDevice {
  std::string name;
  bool earlier = false;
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

  // A failing random source answers mint_failed ("could not mint a device token: <cause>").
  [[nodiscard]] std::expected<RegisteredDevice, StoreError> register_device(std::string_view name);
  [[nodiscard]] std::expected<std::vector<DeviceInfo>, StoreError> list_devices();
  // Answers the stored name of the removed device. A removal in effect whose flush to the disk
  // failed is an error all the same (the token is refused from then on, but a power loss could
  // bring it back), and the file notes the name; the retry of such a removal (the name no longer
  // listed but noted) flushes the folder: an error again while that fails, else the device as
  // revoked `earlier`.
  [[nodiscard]] std::expected<RevokedDevice, StoreError> revoke_device_token(std::string_view name);

  // Never fails: an unreadable device file refuses every token. Queues the device's last
  // use for `record_last_seen` at most once a minute.
  std::optional<VerifiedDevice> verify_device_token(std::string_view token);
  // Writes the queued last uses into the file, all in one save; blocks. While another
  // writer holds the file's lock nothing is written and the next use queues again.
  void record_last_seen();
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
  // A token hash decoded from its hex digits; `valid` false for a stored text that is not
  // 64 hex digits (it matches no token).
  struct Digest {
    std::array<std::uint8_t, 32> bytes{};
    bool valid = false;
  };
  struct FileList {
    std::vector<DeviceRecord> devices;
    FileStamp stamp;
    std::vector<std::string> revoked_unflushed;  // what the file notes (DevicesFile)
  };
  struct SeenUse {
    std::string token_sha256;
    std::uint64_t at_ms = 0;
  };

  static FileStamp stamp_of(const std::filesystem::path& path);
  // The file as it is now, with the stamp taken before the read.
  [[nodiscard]] std::expected<FileList, StoreError> read_list() const;
  // Rereads the file when its stamp changed (always when `force`), without the store lock.
  [[nodiscard]] std::expected<void, StoreError> refresh(bool force);
  // Makes `list` the copy in memory. With `read_at`, only when nothing was published since
  // that generation was read: a reader must not replace a newer list with an older one.
  void publish(FileList list, std::optional<std::uint64_t> read_at = std::nullopt);
  // Saves `devices` (and the noted unflushed revocations) and publishes them with the file's new
  // stamp (the caller holds the cross-process lock).
  [[nodiscard]] std::expected<Durability, StoreError> save_and_publish(std::vector<DeviceRecord> devices,
                                                                     std::vector<std::string> revoked_unflushed);
  // Takes the cross-process lock and reads the file (publishing what it read); the caller
  // changes `devices` and saves them while it holds `lock`.
  struct LockedList {
    platform::FileLock lock;
    std::vector<DeviceRecord> devices;
    std::vector<std::string> revoked_unflushed;
  };
  [[nodiscard]] std::expected<LockedList, StoreError> lock_and_read();
  std::optional<std::size_t> find_by_digest_locked(const std::array<std::uint8_t, 32>& digest) const;
  // Queues the device's use unless one is queued or was tried within the last minute.
  void note_use_locked(const VerifiedDevice& device);

  const std::filesystem::path path_;
  const MillisClock clock_;
  const RandomSource random_;
  DeviceListObserver observer_;

  std::mutex mutex_;  // the store lock
  std::vector<DeviceRecord> devices_;
  std::vector<Digest> digests_;  // one per record of `devices_`
  FileStamp stamp_;
  std::uint64_t generation_ = 0;  // counts publications
  std::map<std::string, std::uint64_t> last_seen_attempts_;
  std::map<std::string, SeenUse> last_seen_queue_;
};

// remote-devices.json in the data folder, on the system clock and random generator.
std::shared_ptr<DeviceStore> open_device_store(const std::filesystem::path& data_dir);
std::shared_ptr<DeviceStore> open_device_store_with_clock(std::filesystem::path file, MillisClock clock,
                                                          RandomSource random = {});

}  // namespace corvanel::store
