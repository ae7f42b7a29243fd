#include "shell/ui_assets.h"

#include "base/env.h"
#include "base/log.h"
#include "platform/folders.h"

#include <string>
#include <system_error>

namespace corvanel::shell {
namespace {

constexpr std::string_view kUiAssetsLog = "corvanel_shell::serve";

bool holds_index(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / "index.html", ec);
}

}  // namespace

std::optional<std::filesystem::path> find_ui_assets(const std::optional<std::string>& ui_dist_env,
                                                    const std::optional<std::filesystem::path>& program_dir) {
  if (ui_dist_env) {
    std::filesystem::path folder(*ui_dist_env);
    if (holds_index(folder)) return folder;
    log::warn(kUiAssetsLog, "CORVANEL_UI_DIST has no index.html \u2014 ignoring path={}", *ui_dist_env);
  }
  if (program_dir) {
    auto folder = *program_dir / "ui-dist";
    if (holds_index(folder)) return folder;
  }
  log::warn(kUiAssetsLog, "no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST); the API still serves");
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ui_assets() {
  return find_ui_assets(base::env_text("CORVANEL_UI_DIST"), platform::program_dir());
}

}  // namespace corvanel::shell
