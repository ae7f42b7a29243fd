#pragma once
// The desktop program without serve options: the learner's window on the core it starts in
// its own process, on GTK 3 and WebKitGTK.
//
// Start: logging into <data>/logs (no console), one runtime for the core and the commands,
// a GtkApplication (one instance per session bus: a second start only raises the first
// window), the data-folder lock (held by another program, or unusable: a message box, then
// exit 1; the core is never started unguarded), the core, and the window "main" on
// http://127.0.0.1:<port>/ with window.__CORVANEL__ and the shell's page bridge.
// End: closing the window, SIGTERM or SIGINT stop the core (waited for at most 5 seconds),
// exit 0.
namespace corvanel::shell::desktop {

int run_desktop();

}  // namespace corvanel::shell::desktop
