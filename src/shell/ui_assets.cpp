#include "shell/ui_assets.h"

#include "api/staticfiles.h"
#include "base/env.h"
#include "base/log.h"
#include "platform/folders.h"

#include <string>
#include <system_error>

namespace corvanel::shell {
namespace {

// The server warns under its own target and says that it goes on; the desktop program keeps
// the shell's.
std::string_view ui_assets_log(UiAssetsFor program) {
  return program == UiAssetsFor::server ? "corvanel_shell::serve" : "corvanel_shell::server";
}

bool holds_index(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / "index.html", ec);
}

}  // namespace

std::optional<std::filesystem::path> find_ui_assets(UiAssetsFor program, const std::optional<std::string>& ui_dist_env,
                                                    const std::optional<std::filesystem::path>& program_dir) {
  const std::string_view target = ui_assets_log(program);
  if (ui_dist_env) {
    std::filesystem::path folder(*ui_dist_env);
    if (holds_index(folder)) return folder;
    log::warn(target, "CORVANEL_UI_DIST has no index.html \u2014 ignoring path={}", *ui_dist_env);
  }
  if (program_dir) {
    auto folder = *program_dir / "ui-dist";
    if (holds_index(folder)) return folder;
  }
  if (program == UiAssetsFor::server) {
    log::warn(target, "no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST); the API still serves");
  } else {
    log::warn(target, "no SPA assets found (resource ui-dist/ or CORVANEL_UI_DIST)");
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ui_assets(UiAssetsFor program) {
  return find_ui_assets(program, base::env_text("CORVANEL_UI_DIST"), platform::program_dir());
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
