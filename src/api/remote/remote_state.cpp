/*
 * Runs the status read and the stop of the remote listener under the slot's lock. The guard lives
 * in each coroutine's frame across the inner co_await, so the lock is held until the status object
 * is built.
 */
#include "api/remote/remote_state.h"

namespace corvanel::api::remote {

RemoteState::RemoteState(const std::filesystem::path& data_dir, std::string version)
    : devices(open_remote_devices(data_dir)),
      record_path(data_dir / "remote-listener.json"),
      version(std::move(version)) {}

boost::asio::awaitable<Json> remote_server_status(RemoteState& remote) {
  auto guard = co_await remote.slot_lock.lock();
  co_return co_await remote_server_status_now(remote.record_path, remote.slot);
}

boost::asio::awaitable<Json> stop_remote_server(RemoteState& remote) {
  auto guard = co_await remote.slot_lock.lock();
  co_return co_await stop_listener_in_slot(remote.slot, remote.record_path);
}

}  // namespace corvanel::api::remote
