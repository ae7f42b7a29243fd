#pragma once
// The data-folder lock: an exclusive lock on ".serve.lock" in the data folder, taken once
// early in start-up and held until the process ends (it dies with the process, also after a
// crash, so a lock file left behind never blocks the next start).
//
// Neither host runs without the lock: the stores rewrite whole files and would lose each
// other's changes. The server ends with "Corvanel could not serve: " and the message on
// every error. The desktop shell shows its "data folder in use" dialog for `in_use` and
// refuses to start on `io` too, with the message, instead of running unguarded.
#include "platform/file_lock.h"

#include <expected>
#include <filesystem>
#include <string>

namespace corvanel::shell {

struct DataDirLockError {
  enum class Kind { in_use, io };
  Kind kind;
  // in_use: the data folder; io: the lock file's path, ": " and the system's error text.
  std::string detail;

  // "another Corvanel (a running server or the app) is already using <folder>" or
  // "could not open the data-dir lock <lock file>: <cause>".
  std::string message() const;
};

// The desktop dialog's text: for `in_use` the folder between the sentence that names the running
// server and the advice to stop it or to connect to it as a remote server; for `io` the message.
std::string data_folder_in_use_text(const DataDirLockError& error);

// The error event the desktop program writes before its "data folder in use" dialog, under
// the target of the lock's own events (corvanel_shell::serve), with the folder as `path`.
void log_data_folder_in_use(const std::filesystem::path& data_dir);

std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir);

// Creates the data folder when missing, then takes the lock without waiting.
std::expected<platform::FileLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace corvanel::shell
