#pragma once
// The web engine's own processes (WebKit's web and network processes) start with the open-file
// limit the session gave the program, not the one the program raised for its listeners
// (platform::raise_open_file_limit). WebKit starts them through GLib's subprocess launcher,
// whose posix_spawn runs nothing in the child; this program's own g_subprocess_launcher_spawnv
// (exported, so that the libraries' calls reach it first) gives every launcher a child setup
// that restores the limit, and passes the call on to GLib's.

namespace corvanel::shell::desktop {

// Whether GLib's launcher was found behind this program's (false: web engine processes are
// not started at all). Called at the start, which also keeps this file in the program.
bool web_engine_limits_in_place();

}  // namespace corvanel::shell::desktop
