// A test build of the desktop program, for the update commands' end-to-end test and nothing
// else (never installed): its updater trusts the minisign key made for this build folder
// (CORVANEL_TEST_UPDATER_PUBLIC_KEY, tests/CMakeLists.txt), and it reads the release feed, for
// the updater and for the core's update check alike, at the address the test gives it in
// CORVANEL_TEST_UPDATE_FEED (a release host of the test's own on 127.0.0.1).
#include "shell/desktop/app.h"

#include <csignal>
#include <cstdlib>
#include <string>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  corvanel::shell::desktop::DesktopBuild build;
  build.updater_public_key = CORVANEL_TEST_UPDATER_PUBLIC_KEY;
  const char* feed = std::getenv("CORVANEL_TEST_UPDATE_FEED");
  build.updater_feed_url = feed != nullptr ? feed : "";
  build.release_feed_url = build.updater_feed_url;
  return corvanel::shell::desktop::run_desktop(std::move(build));
}
