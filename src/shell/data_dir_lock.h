#pragma once
// The data-folder lock: an exclusive lock on ".serve.lock" in the data folder, taken once
// early in start-up and held until the process ends (it dies with the process, also after a
// crash, so a lock file left behind never blocks the next start). The file's content is never
// read or written: who holds the lock is asked of the system's lock table.
//
// Neither host runs without the lock: the stores rewrite whole files and would lose each
// other's changes. The server ends with "Corvanel could not serve: " and the message on
// every error, naming what holds the folder as far as it is known. The desktop shell shows its
// "data folder in use" dialog for `in_use`, naming what holds the folder, and refuses to start on `io` too, with the message, instead of
// running unguarded.
#include "platform/file_lock.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::shell {

// What holds a data folder's lock, as far as this process can see.
struct LockHolder {
  // server: corvanel_serve or corvanel --serve; app: the desktop program (on another session
  // bus: one on the same bus hands over to the first); unknown: nothing could be read of it.
  enum class Kind { unknown, server, app };
  Kind kind = Kind::unknown;
  std::string program;  // server only: "corvanel_serve" or "corvanel --serve"
  pid_t pid = 0;        // 0 when not known
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// The holder a process's arguments show (the program's name first).
LockHolder lock_holder_from_arguments(pid_t pid, const std::vector<std::string>& args);

struct DataDirLockError {
  enum class Kind { in_use, io };
  Kind kind;
  // in_use: the data folder; io: the lock file's path, ": " and the system's error text.
  std::string detail;
  LockHolder holder{};  // in_use only

  // "another Corvanel (<holder>) is already using <folder>", the holder named as far as it is
  // known ("a running server: corvanel_serve, process 41", "the app, process 41", else "a
  // running server or the app", with the process when known), or
  // "could not open the data-dir lock <lock file>: <cause>".
  std::string message() const;
};

// The desktop dialog's text: for `in_use` what holds the folder, the folder and how to free it
// (for a server: stop it, or connect to it as a remote server); for `io` the message.
// `session_bus`: whether this start has a session bus. With one, an app on the same bus would
// have taken the start over, so the holder is in another session; without, it may be in this
// one, and the text says why this start could not hand over.
std::string data_folder_in_use_text(const DataDirLockError& error, bool session_bus = true);

// The error event the desktop program writes before its "data folder in use" dialog, under
// the target of the lock's own events (corvanel_shell::serve), naming the holder, with the
// folder as `path` (and the holder's `pid` when known).
void log_data_folder_in_use(const std::filesystem::path& data_dir, const LockHolder& holder, bool session_bus = true);

std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir);

// Creates the data folder when missing, then takes the lock without waiting.
std::expected<platform::FileLock, DataDirLockError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace corvanel::shell
