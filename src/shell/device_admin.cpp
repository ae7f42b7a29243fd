#include "shell/device_admin.h"

#include "api/remote/device_admin.h"

namespace corvanel::shell {

int run_device_admin(const ServeOptions& options, std::ostream& out) {
  auto data_dir = serve_data_dir(options);
  if (!data_dir) {
    out << data_dir.error() << '\n';
    return kExitUsage;
  }
  auto store = api::remote::open_device_store(*data_dir);
  const auto& action = options.device_action;
  switch (action.kind) {
    case DeviceAction::Kind::add:
      return api::remote::add_device_command(*store, action.name, out);
    case DeviceAction::Kind::list:
      return api::remote::list_devices_command(*store, out);
    case DeviceAction::Kind::revoke:
      return api::remote::revoke_device_command(*store, action.name, out);
    case DeviceAction::Kind::none:
      break;
  }
  return kExitUsage;
}

}  // namespace corvanel::shell
