#include "shell/data_dir_lock.h"

#include "base/log.h"
#include "store/paths.h"

#include <system_error>

namespace corvanel::shell {

std::string DataDirLockError::message() const {
  if (kind == Kind::in_use) return "another Corvanel (a running server or the app) is already using " + detail;
  return "could not open the data-dir lock " + detail;
}

std::string data_folder_in_use_text(const DataDirLockError& error) {
  if (error.kind != DataDirLockError::Kind::in_use) return error.message();
  return "This data folder is in use by a running Corvanel server:\n\n" + error.detail +
         "\n\nStop the server (Ctrl-C in its console, or end corvanel-serve), then open Corvanel again. To use that "
         "server from here instead, connect to it in Settings \u2192 Advanced \u2192 Remote server.";
}

void log_data_folder_in_use(const std::filesystem::path& data_dir) {
  log::error("corvanel_shell::serve", "data folder in use by a running Corvanel server; not starting path={}",
             data_dir.string());
}

std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir) { return data_dir / ".serve.lock"; }

std::expected<platform::FileLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir) {
  auto path = data_dir_lock_path(data_dir);
  // The folder is made private here, as every creator of the data folder makes it.
  if (auto made = store::create_data_folder(data_dir); !made) {
    return std::unexpected(DataDirLockError{DataDirLockError::Kind::io, path.string() + ": " + made.error().message()});
  }
  auto lock = platform::try_lock_exclusive(path);
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    return std::unexpected(DataDirLockError{DataDirLockError::Kind::in_use, data_dir.string()});
  }
  return std::unexpected(DataDirLockError{DataDirLockError::Kind::io, path.string() + ": " + lock.error().message()});
}

}  // namespace corvanel::shell
