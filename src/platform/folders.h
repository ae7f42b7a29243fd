#pragma once
// Per-user folders of the operating system.
#include <filesystem>
#include <optional>

namespace corvanel::platform {

// The roaming application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// ".local/share" in the home folder ($HOME, else the password database); nullopt when no
// home folder is known. Creates nothing.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The default data folder: the roaming application-data folder's "corvanel" subfolder.
std::optional<std::filesystem::path> data_folder_default();

// The folder that holds the running program file; nullopt when it cannot be found.
std::optional<std::filesystem::path> program_dir();

}  // namespace corvanel::platform
