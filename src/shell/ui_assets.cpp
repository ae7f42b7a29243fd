#include "shell/ui_assets.h"

#include "api/staticfiles.h"
#include "base/env.h"
#include "base/log.h"
#include "platform/folders.h"

#include <string>
#include <system_error>

namespace corvanel::shell {
namespace {

constexpr std::string_view kUiAssetsLog = "corvanel_shell::server";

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
  log::warn(kUiAssetsLog, "no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST)");
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ui_assets() {
  return find_ui_assets(base::env_text("CORVANEL_UI_DIST"), platform::program_dir());
}

std::optional<std::filesystem::path> ui_asset_file(const std::filesystem::path& folder, std::string_view request_path) {
  const std::string path(request_path);
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    auto relative = api::asset_relative_path(candidate);
    if (!relative) continue;
    std::error_code ec;
    auto file = folder / *relative;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

}  // namespace corvanel::shell
