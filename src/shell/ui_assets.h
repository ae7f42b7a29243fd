#pragma once
// Where a program finds the user-interface files (the single-page application whose entry
// is index.html): CORVANEL_UI_DIST when it holds index.html, else "ui-dist" beside the
// program, else none (the core then serves the API alone). Each miss is a warning, in the
// words and under the target of the program that looks: the server's
// (corvanel_shell::serve, "... the API still serves") or the desktop program's
// (corvanel_shell::server).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::shell {

enum class UiAssetsFor { server, desktop };

std::optional<std::filesystem::path> find_ui_assets(UiAssetsFor program);

// The same choice over given sources, for tests.
std::optional<std::filesystem::path> find_ui_assets(UiAssetsFor program, const std::optional<std::string>& ui_dist_env,
                                                    const std::optional<std::filesystem::path>& program_dir);

// The file of `folder` that answers a page request for `request_path`: the path itself, else
// the path with ".html", else the path with "/index.html", else the folder's index.html (so a
// deep link reaches the page's own router). Each is made safe first; a path that would leave
// the folder names no file of its own. None when not even index.html is a regular file.
std::optional<std::filesystem::path> ui_asset_file(const std::filesystem::path& folder, std::string_view request_path);

}  // namespace corvanel::shell
