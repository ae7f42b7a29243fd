/*
 * Works out per-user and program folders from the environment, the password database and /proc,
 * without checking that they exist. Each source is tried in turn, and nullopt passes up from
 * home_folder to data_folder_default when none gives a home.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvanel::platform {
namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with found left null, so both are tested. The
  // strings of the entry lie in buffer, so the path is built before buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
    std::filesystem::path path(data_home);
    // A relative or empty value is ignored and the home folder is used instead.
    if (path.is_absolute()) return path;
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> data_folder_default() {
  auto roaming = roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "corvanel";
}

std::optional<std::filesystem::path> program_dir() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

}  // namespace corvanel::platform
