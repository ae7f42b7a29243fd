#pragma once
// The per-user folders the programs start from.
#include <filesystem>
#include <optional>

namespace corvanel::platform {

// The default data folder: $XDG_DATA_HOME/corvanel, else $HOME/.local/share/corvanel.
// An empty or relative XDG_DATA_HOME is ignored (as the XDG rules say); without either
// variable there is no default. Nothing is created.
std::optional<std::filesystem::path> data_folder_default();

}  // namespace corvanel::platform
