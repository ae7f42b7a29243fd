#include "shell/desktop/web_engine_limits.h"

#include "platform/open_files.h"

#include <gio/gio.h>

#include <dlfcn.h>

namespace corvanel::shell::desktop {
namespace {

using LauncherSpawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);

LauncherSpawn glib_launcher_spawn() {
  static const auto next = reinterpret_cast<LauncherSpawn>(::dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
  return next;
}

// Between fork and exec: async-signal-safe.
void restore_limit_in_child(gpointer) { platform::restore_started_open_file_limit(); }

}  // namespace

bool web_engine_limits_in_place() { return glib_launcher_spawn() != nullptr; }

}  // namespace corvanel::shell::desktop

// GLib's own, with the child setup set first. A child setup makes GLib fork rather than
// posix_spawn; the web engine sets none of its own (it would be replaced here).
extern "C" __attribute__((visibility("default"))) GSubprocess* g_subprocess_launcher_spawnv(
    GSubprocessLauncher* launcher, const gchar* const* argv, GError** error) {
  const auto next = corvanel::shell::desktop::glib_launcher_spawn();
  if (next == nullptr) {
    g_set_error_literal(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED, "GLib's subprocess launcher was not found");
    return nullptr;
  }
  g_subprocess_launcher_set_child_setup(launcher, corvanel::shell::desktop::restore_limit_in_child, nullptr, nullptr);
  return next(launcher, argv, error);
}
