/*
 * Runs one store operation for each command and turns its result into text and an exit code, with
 * store errors printed through one shared helper.
 */
#include "api/remote/device_admin.h"

namespace corvanel::api::remote {
namespace {

int failed(const StoreError& error, std::ostream& out) {
  out << error.text() << '\n';
  return 1;
}

}  // namespace

int add_device_command(RemoteDevices& store, std::string_view name, std::ostream& out) {
  auto added = store.register_device(name);
  if (!added) return failed(added.error(), out);
  // This is the one place in these commands where the token is printed; the listing shows names
  // and times.
  out << "Added device " << added->name << ". Its token (shown ONCE \u2014 copy it now):\n"
      << "\n"
      << "  " << added->token << "\n"
      << "\n"
      << "Enter it in Settings \u2192 Advanced \u2192 Remote server on that device.\n";
  return 0;
}

int list_devices_command(RemoteDevices& store, std::ostream& out, std::string_view add_command) {
  auto devices = store.list_devices();
  if (!devices) return failed(devices.error(), out);
  if (devices->empty()) {
    out << "No devices. Add one with: " << add_command << '\n';
    return 0;
  }
  for (const auto& d : *devices) {
    // Fields are separated by tabs, and a device with no recorded use shows "last seen never".
    out << d.name << "\tcreated " << d.created_at << "\tlast seen " << d.last_seen_at.value_or("never") << '\n';
  }
  return 0;
}

int revoke_device_command(RemoteDevices& store, std::string_view name, std::ostream& out) {
  auto revoked = store.revoke_device_token(name);
  if (!revoked) return failed(revoked.error(), out);
  // Repeating a revocation counts as success, so a script can run the command again and still get
  // exit code 0.
  if (revoked->earlier) {
    // The retry that an earlier revocation's flush failure asked for.
    out << "Device " << revoked->name << " was revoked already; that is now on the disk. Its token no longer works.\n";
    return 0;
  }
  out << "Revoked device " << revoked->name << ". Its token no longer works.\n";
  return 0;
}

}  // namespace corvanel::api::remote
