#pragma once
// The paired remote devices, kept in remote-devices.json with only the SHA-256 of each
// device token. The file may change under us (the command line pairs and revokes from a
// second process), so the in-memory list is a copy that is reread whenever the file's stamp
// changed and unconditionally before every change; writers of every process serialise on an
// exclusive lock of "<file>.lock".
//
// Lock order: cross-process lock, store lock, stream lock. The token check holds the store
// lock and only tries the cross-process lock, so it never waits for another process.
//
// Every admitted device has a stream signal; it fires when the device is revoked, leaves the
// file, changes its token or the file turns unreadable, which ends the device's event streams.
#include "api/remote/reply.h"
#include "base/async/cancel.h"
#include "base/json.h"
#include "store/integration_files.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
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
#include <vector>

namespace corvanel::api::remote {

struct DeviceError {
  enum class Kind { invalid_name, exists, unknown, save_failed, unreadable };
  Kind kind;
  std::string message;  // the full text responses and the command line show
};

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

// The API reply for a store failure: 400 invalid_device_name, 409 device_exists,
// 404 unknown_device, else 500 without a code.
Reply device_error_reply(const DeviceError& error);

// Milliseconds since the Unix epoch.
using MillisClock = std::function<std::uint64_t()>;

// Trims Unicode white space; 1 to 64 characters that are letters, numerals, space, '-', '_'
// or '.'.
std::expected<std::string, DeviceError> check_device_name(std::string_view name);
// Lower-case hex SHA-256 of the token's bytes.
std::string token_sha256_hex(std::string_view token);
// "cvd_" and 64 hex digits of either case (68 bytes).
bool is_device_token_shaped(std::string_view token);

class DeviceStore {
 public:
  DeviceStore(std::filesystem::path file, MillisClock clock);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path lock_path() const;

  std::expected<RegisteredDevice, DeviceError> register_device(std::string_view name);
  std::expected<std::vector<DeviceInfo>, DeviceError> list_devices();
  // Answers the stored name of the removed device and ends its event streams.
  std::expected<std::string, DeviceError> revoke_device_token(std::string_view name);

  // Never fails: an unreadable device file refuses every token. Records the device's
  // last use at most once a minute.
  std::optional<VerifiedDevice> verify_device_token(std::string_view token);
  // The signal that ends the device's event streams; already fired for a device that is
  // not (or no longer) listed with that hash.
  base::CancelSignal stream_signal_for_device(const VerifiedDevice& device);
  // Rereads a changed file (ending the streams of devices gone from it); an unreadable file
  // ends every device stream.
  void recheck_device_streams();

 private:
  struct FileStamp {
    enum class State { never_read, absent, present } state = State::never_read;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct StreamEntry {
    std::string token_sha256;
    base::CancelSignal signal;
  };

  static FileStamp stamp_of(const std::filesystem::path& path);
  // The caller holds mutex_. `force` rereads even when the stamp is unchanged.
  std::expected<void, DeviceError> load_locked(bool force);
  // Saves the list; on failure puts `previous` back and forces the next use to reread, so an
  // unsaved change is never acted on.
  std::expected<void, DeviceError> commit_locked(std::vector<store::DeviceRecord> previous);
  void end_streams_not_in(const std::vector<store::DeviceRecord>& devices);
  std::optional<std::size_t> find_by_digest_locked(const std::array<std::uint8_t, 32>& digest) const;

  const std::filesystem::path path_;
  const MillisClock clock_;

  std::mutex mutex_;  // the store lock
  std::vector<store::DeviceRecord> devices_;
  FileStamp stamp_;
  std::map<std::string, std::uint64_t> last_seen_attempts_;

  std::mutex stream_mutex_;  // the stream lock
  std::map<std::string, StreamEntry> stream_signals_;
};

// remote-devices.json in the data folder, on the system clock.
std::shared_ptr<DeviceStore> open_device_store(const std::filesystem::path& data_dir);
std::shared_ptr<DeviceStore> open_device_store_with_clock(std::filesystem::path file, MillisClock clock);

// The watcher task: rechecks the device file every `period` (the first at once) on the
// blocking pool; ends when the store is gone.
boost::asio::awaitable<void> watch_device_list(std::weak_ptr<DeviceStore> store,
                                               std::chrono::steady_clock::duration period = std::chrono::seconds(1));

}  // namespace corvanel::api::remote
