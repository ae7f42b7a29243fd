#pragma once
// RemoteState: the remote-access member of the application state, one per process. It holds
// the paired devices, the failed sign-in record, the listener slot behind its asynchronous
// lock, the path of remote-listener.json and the version that the hello route reports.
//
// Every start, stop and status read of the remote listener takes `slot_lock` first, so they
// run one after the other.
#include "api/remote/auth.h"
#include "api/remote/devices.h"
#include "api/remote/server.h"
#include "base/async/mutex.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace corvanel::api::remote {

struct RemoteState {
  RemoteState(const std::filesystem::path& data_dir, std::string version);

  std::shared_ptr<RemoteDevices> devices;
  SignInFailures failures;
  std::filesystem::path record_path;  // remote-listener.json
  std::string version;

  base::AsyncMutex slot_lock;
  ListenerSlot slot;  // only touched while `slot_lock` is held
};

// The status object, read under the slot's lock.
boost::asio::awaitable<Json> remote_server_status(RemoteState& remote);
// Stops the running listener, if any (within 3 seconds), clears the last error and answers
// the status.
boost::asio::awaitable<Json> stop_remote_server(RemoteState& remote);

}  // namespace corvanel::api::remote
