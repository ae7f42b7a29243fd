/*
 * Ties the device store to a cancel signal per device, so that event streams end when a device is
 * revoked, replaced or no longer listed. Reads of the store reach the signal map through an
 * observer, while revocation and stream sign-up change it directly. watch_device_streams repeats
 * the check periodically. Where both locks are held, the store's is taken first and the streams
 * mutex second, and signals are cancelled after the streams mutex is released.
 */
#include "api/remote/devices.h"

#include "base/async/runtime.h"
#include "base/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <set>

namespace corvanel::api::remote {
namespace {

constexpr std::string_view kDevicesLog = "corvanel_api::remote::devices";

}  // namespace

// Mistakes the caller can correct get a 4xx status with a code of their own; the remaining kinds
// become a plain 500 carrying the store's text.
ApiError device_api_error(const StoreError& error) {
  switch (error.kind()) {
    case StoreError::Kind::invalid_argument:
      return api_error(ApiStatus::bad_request, "invalid_device_name", error.text());
    case StoreError::Kind::already_exists: return api_error(ApiStatus::conflict, "device_exists", error.text());
    case StoreError::Kind::not_found: return api_error(ApiStatus::not_found, "unknown_device", error.text());
    default: break;
  }
  return api_error_plain(ApiStatus::internal_error, error.text());
}

void RemoteDevices::Streams::end_not_in(const std::vector<store::DeviceRecord>& devices) {
  // Name and token hash are compared together, so a device removed and added again under the same
  // name does not keep the old token's streams alive. The views point into the caller's list,
  // which outlives this set.
  std::set<std::pair<std::string_view, std::string_view>> valid;
  for (const auto& d : devices) valid.emplace(d.name, d.token_sha256);
  std::vector<base::CancelSignal> ended;
  {
    std::lock_guard streams(mutex);
    for (auto it = signals.begin(); it != signals.end();) {
      if (valid.contains({it->first, it->second.token_sha256})) {
        ++it;
        continue;
      }
      log::info(kDevicesLog, "remote device no longer valid; ending its streams device={}", it->first);
      // The signal is moved out before the entry is erased and cancelled after unlocking, so
      // whatever the cancel sets off can use the map.
      ended.push_back(std::move(it->second.signal));
      it = signals.erase(it);
    }
  }
  for (auto& signal : ended) signal.cancel();
}

// The store is shared and may outlive this object, so the observer holds a weak reference and does
// nothing once the streams are gone.
RemoteDevices::RemoteDevices(std::shared_ptr<store::DeviceStore> store)
    : store_(std::move(store)), streams_(std::make_shared<Streams>()) {
  // Every read of the file ends the streams of devices no longer in it.
  store_->set_list_observer([weak = std::weak_ptr<Streams>(streams_)](const auto& devices) {
    if (auto streams = weak.lock()) streams->end_not_in(devices);
  });
}

std::expected<RegisteredDevice, StoreError> RemoteDevices::register_device(std::string_view name) {
  return store_->register_device(name);
}

std::expected<std::vector<DeviceInfo>, StoreError> RemoteDevices::list_devices() { return store_->list_devices(); }

std::expected<store::RevokedDevice, StoreError> RemoteDevices::revoke_device_token(std::string_view name) {
  auto revoked = store_->revoke_device_token(name);
  // A failed revocation returns here and leaves the device's streams running.
  if (!revoked) return revoked;
  std::optional<base::CancelSignal> ended;
  {
    std::lock_guard streams(streams_->mutex);
    if (auto it = streams_->signals.find(revoked->name); it != streams_->signals.end()) {
      ended = std::move(it->second.signal);
      streams_->signals.erase(it);
    }
  }
  if (ended) ended->cancel();
  return revoked;
}

std::optional<VerifiedDevice> RemoteDevices::verify_device_token(std::string_view token) {
  return store_->verify_device_token(token);
}

void RemoteDevices::record_last_seen() { store_->record_last_seen(); }

// Requests with the same token share one signal. If the stored hash differs, the name now belongs
// to a new token: the fresh signal takes the entry and the old one is cancelled, ending the
// earlier token's streams.
base::CancelSignal RemoteDevices::stream_signal_for_device(const VerifiedDevice& device) {
  std::optional<base::CancelSignal> replaced;
  base::CancelSignal signal;
  // Under the store lock, so a revocation cannot slip between the check and the insert.
  bool listed = store_->while_listed(device, [&] {
    std::lock_guard streams(streams_->mutex);
    auto it = streams_->signals.find(device.name);
    if (it != streams_->signals.end() && it->second.token_sha256 == device.token_sha256) {
      signal = it->second.signal;
      return;
    }
    if (it != streams_->signals.end()) replaced = std::move(it->second.signal);
    streams_->signals.insert_or_assign(device.name, StreamEntry{device.token_sha256, signal});
  });
  // The callback did not run in this case, so the signal is in no map. Returning it already
  // cancelled makes the caller's stream end at once.
  if (!listed) signal.cancel();
  if (replaced) replaced->cancel();
  return signal;
}

void RemoteDevices::recheck_device_streams() {
  auto loaded = store_->recheck();
  // A successful read has already ended outdated streams through the observer, which leaves the
  // failure case to handle here.
  if (loaded) return;
  log::warn(kDevicesLog, "remote device list unreadable; ending every device stream error={}", loaded.error().text());
  std::map<std::string, StreamEntry> ended;
  {
    std::lock_guard streams(streams_->mutex);
    // An unreadable list cannot confirm any device, so the whole map is emptied. The swap keeps
    // the time under the lock short.
    ended.swap(streams_->signals);
  }
  for (auto& [name, entry] : ended) entry.signal.cancel();
}

std::shared_ptr<RemoteDevices> open_remote_devices(const std::filesystem::path& data_dir) {
  return std::make_shared<RemoteDevices>(store::open_device_store(data_dir));
}

std::shared_ptr<RemoteDevices> open_remote_devices_with_clock(std::filesystem::path file, MillisClock clock,
                                                              RandomSource random) {
  return std::make_shared<RemoteDevices>(
      store::open_device_store_with_clock(std::move(file), std::move(clock), std::move(random)));
}

boost::asio::awaitable<void> watch_device_streams(std::weak_ptr<RemoteDevices> weak,
                                                  std::chrono::steady_clock::duration period) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first deadline is now, so the first recheck runs without waiting a period.
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto store = weak.lock();
    // The watcher ends by itself at the first tick after the last owner has let go of the devices.
    if (!store) co_return;
    // The job owns the strong handle and lets it go when it ends, so between rechecks the
    // watcher never keeps the devices alive.
    auto recheck = [store = std::move(store)]() mutable {
      store->record_last_seen();
      store->recheck_device_streams();
      // Releases the handle as the job finishes, even if the callable object itself is destroyed
      // later.
      store.reset();
    };
    try {
      co_await base::run_blocking(std::move(recheck));
    } catch (...) {
      // A recheck that failed is tried again at the next tick; only the watcher's own abort ends it.
      if (base::is_abort(std::current_exception())) throw;
      log::warn(kDevicesLog, "device list recheck failed error={}", base::describe_exception(std::current_exception()));
    }
    // Missed ticks are not made up: the next one comes a period from now.
    next += period;
    // With a 5-second period and a tick due at 10, a recheck that ends at 12 leaves the next at
    // 15; one that ends at 17 moves it to 22.
    if (auto now = Clock::now(); next <= now) next = now + period;
  }
}

}  // namespace corvanel::api::remote
