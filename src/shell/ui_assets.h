#pragma once
// Where the server finds the user-interface files (the single-page application whose entry
// is index.html): CORVANEL_UI_DIST when it holds index.html, else "ui-dist" beside the
// program, else none (the core then serves the API alone). Each miss is a warning.
#include <filesystem>
#include <optional>

namespace corvanel::shell {

std::optional<std::filesystem::path> find_ui_assets();

// The same choice over given sources, for tests.
std::optional<std::filesystem::path> find_ui_assets(const std::optional<std::string>& ui_dist_env,
                                                    const std::optional<std::filesystem::path>& program_dir);

}  // namespace corvanel::shell
