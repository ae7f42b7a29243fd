#pragma once
// The device commands of the server program's command line (--add-device, --list-devices,
// --revoke-device): one store operation each, its outcome written to `out` (the process's
// standard output, failures included). Each answers the exit code: 0, or 1 when the store
// operation failed.
#include "api/remote/devices.h"

#include <ostream>
#include <string_view>

namespace corvanel::api::remote {

int add_device_command(RemoteDevices& store, std::string_view name, std::ostream& out);
// With no device paired it names `add_command`, the command that pairs one into this folder.
int list_devices_command(RemoteDevices& store, std::ostream& out, std::string_view add_command);
int revoke_device_command(RemoteDevices& store, std::string_view name, std::ostream& out);

}  // namespace corvanel::api::remote
