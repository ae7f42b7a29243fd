#pragma once
// The paired devices as remote access uses them: the device store (store/devices) and the
// signals that end each admitted device's event streams. A signal fires when the device is
// revoked, leaves the file, changes its token or the file turns unreadable.
//
// Lock order: cross-process lock, store lock, stream lock.
//
//   auto devices = remote::open_remote_devices(data_dir);
//   auto seen = devices->verify_device_token(token);
//   auto ends = devices->stream_signal_for_device(*seen);   // ties the device's streams
#include "api/error.h"
#include "base/async/cancel.h"
#include "store/devices/device_store.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::api::remote {

using store::DeviceInfo;
using store::MillisClock;
using store::RandomSource;
using store::RegisteredDevice;
using store::StoreError;
using store::VerifiedDevice;
using store::check_device_name;
using store::is_device_token_shaped;
using store::token_sha256_hex;

// The API error for a device store failure: 400 invalid_device_name for an invalid argument,
// 409 device_exists for a taken name, 404 unknown_device for a missing one, else 500 without a
// code; the message is the error's text.
ApiError device_api_error(const StoreError& error);

class RemoteDevices {
 public:
  explicit RemoteDevices(std::shared_ptr<store::DeviceStore> store);

  const std::filesystem::path& path() const { return store_->path(); }
  std::filesystem::path lock_path() const { return store_->lock_path(); }

  [[nodiscard]] std::expected<RegisteredDevice, StoreError> register_device(std::string_view name);
  [[nodiscard]] std::expected<std::vector<DeviceInfo>, StoreError> list_devices();
  // Answers the stored name of the removed device and ends its event streams; `earlier` when
  // an earlier revocation removed it and this one found that flushed (store::RevokedDevice).
  [[nodiscard]] std::expected<store::RevokedDevice, StoreError> revoke_device_token(std::string_view name);
  // Compares with the digests in memory (rereading a changed file first); a device's last
  // use is only queued for `record_last_seen`.
  std::optional<VerifiedDevice> verify_device_token(std::string_view token);
  // Writes the queued last uses into the file (blocking; the watcher runs it).
  void record_last_seen();

  // The signal that ends the device's event streams; already fired for a device that is
  // not (or no longer) listed with that hash.
  base::CancelSignal stream_signal_for_device(const VerifiedDevice& device);
  // Rereads a changed file (ending the streams of devices gone from it); an unreadable file
  // ends every device stream.
  void recheck_device_streams();

 private:
  struct StreamEntry {
    std::string token_sha256;
    base::CancelSignal signal;
  };
  struct Streams {
    std::mutex mutex;  // the stream lock
    std::map<std::string, StreamEntry> signals;
    void end_not_in(const std::vector<store::DeviceRecord>& devices);
  };

  std::shared_ptr<store::DeviceStore> store_;
  std::shared_ptr<Streams> streams_;
};

// remote-devices.json in the data folder, on the system clock.
std::shared_ptr<RemoteDevices> open_remote_devices(const std::filesystem::path& data_dir);
std::shared_ptr<RemoteDevices> open_remote_devices_with_clock(std::filesystem::path file, MillisClock clock,
                                                              RandomSource random = {});

// The device watcher: every `period` (the first at once), on the blocking pool, writes the
// last uses that token checks queued and rechecks the device file, so that a device removed
// from the file by any writer, or a file that turned unreadable, ends its streams within a
// period; ends when the devices are gone.
boost::asio::awaitable<void> watch_device_streams(std::weak_ptr<RemoteDevices> devices,
                                                  std::chrono::steady_clock::duration period = std::chrono::seconds(1));

}  // namespace corvanel::api::remote
