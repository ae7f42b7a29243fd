#include "platform/folders.h"

#include <cstdlib>

namespace corvanel::platform {

std::optional<std::filesystem::path> data_folder_default() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "corvanel";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "corvanel";
  }
  return std::nullopt;
}

}  // namespace corvanel::platform
