#pragma once
// Device administration from the command line (--add-device, --list-devices,
// --revoke-device): one action on the data folder's device list, everything (failures
// included) written to `out`, the process's standard output. Takes no data-folder lock, so
// it may run beside a server on the same folder; starts no logging and no runtime.
#include "shell/serve_options.h"

#include <ostream>

namespace corvanel::shell {

// 0 on success; 1 when the data folder cannot be created (adding creates a missing one, 0700)
// or the device store failed; 2 when no data folder can be found.
int run_device_admin(const ServeOptions& options, std::ostream& out);

}  // namespace corvanel::shell
