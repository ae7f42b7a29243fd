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
#include <optional>
#include <string>

namespace corvanel::shell::desktop {

// What the build names for updates: the updater's signed feed and the minisign key it trusts
// (base64 of the key file; empty: none, so a newer release is offered as its link only), and
// the feed the core's update check reads (none: the core's own build setting).
struct DesktopBuild {
  std::string updater_feed_url;
  std::string updater_public_key;
  std::optional<std::string> release_feed_url;
};

// The settings this build was configured with (CMake cache variables CORVANEL_UPDATER_FEED_URL,
// CORVANEL_UPDATER_PUBLIC_KEY, CORVANEL_RELEASE_FEED_URL).
DesktopBuild configured_desktop_build();

// `build`: the program's own (configured_desktop_build) in every shipped program; a test
// build of the desktop program passes a test key and feed.
int run_desktop(DesktopBuild build = configured_desktop_build());

}  // namespace corvanel::shell::desktop
