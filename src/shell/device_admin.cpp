#include "shell/device_admin.h"

#include "api/remote/device_admin.h"
#include "platform/folders.h"
#include "store/paths.h"

namespace corvanel::shell {

int run_device_admin(const ServeOptions& options, std::ostream& out) {
  const auto roaming = platform::roaming_app_data_dir();
  auto data_dir = serve_data_dir(options, roaming);
  if (!data_dir) {
    out << data_dir.error() << '\n';
    return kExitUsage;
  }
  const auto& action = options.device_action;
  // Adding may be the first thing ever written to the data folder: it is made private here,
  // as the server makes it, before the device file's save would create it with default mode.
  if (action.kind == DeviceAction::Kind::add) {
    if (auto made = store::create_data_folder(*data_dir); !made) {
      out << "cannot create the data directory " << data_dir->string() << ": " << made.error().message() << '\n';
      return kExitFailure;
    }
  }
  auto store = api::remote::open_remote_devices(*data_dir);
  switch (action.kind) {
    case DeviceAction::Kind::add:
      return api::remote::add_device_command(*store, action.name, out);
    case DeviceAction::Kind::list:
      return api::remote::list_devices_command(*store, out, add_device_hint(pairing_folder(options, roaming), pairing_program_word()));
    case DeviceAction::Kind::revoke:
      return api::remote::revoke_device_command(*store, action.name, out);
    case DeviceAction::Kind::none:
      break;
  }
  return kExitUsage;
}

}  // namespace corvanel::shell
