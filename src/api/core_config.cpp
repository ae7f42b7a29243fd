/*
 * Builds the core's default settings and its version record; a member that neither function sets
 * keeps its own default for the host to fill in.
 */
#include "api/core_config.h"

#include "api/release_feed.h"

#include <utility>

namespace corvanel::api {

CoreConfig core_config(std::filesystem::path data_dir) {
  CoreConfig config;
  config.data_dir = std::move(data_dir);
  config.cli_release = providers::connections::claude_release_pins();
  config.titling_retry_delays = {std::chrono::seconds(3), std::chrono::seconds(15)};
  return config;
}

AppVersionInfo app_version_info(std::string version) {
  std::optional<std::string> feed;
  // An empty constant leaves `feed` without a value, so readers test for presence.
  if (!kBuildReleaseFeedUrl.empty()) feed = std::string(kBuildReleaseFeedUrl);
  return {std::move(version), std::move(feed)};
}

}  // namespace corvanel::api
