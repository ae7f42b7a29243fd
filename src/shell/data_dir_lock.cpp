/*
 * Takes the data folder's lock and, when another process has it, works out who that is and words
 * the refusal. lock_data_dir asks for the holder's process id and arguments,
 * lock_holder_from_arguments sorts them into a kind, and the resulting error feeds the message,
 * the dialog text and the log line. An unknown kind or a process id of 0 is normal here, and each
 * text has a wording for it.
 */
#include "shell/data_dir_lock.h"

#include "base/log.h"
#include "platform/processes.h"
#include "store/paths.h"

#include <algorithm>
#include <system_error>

namespace corvanel::shell {

namespace {

constexpr std::string_view kLockLog = "corvanel_shell::serve";

}  // namespace

LockHolder lock_holder_from_arguments(pid_t pid, const std::vector<std::string>& args) {
  LockHolder holder;
  holder.pid = pid;
  // Keeps the process id with kind unknown; the return also guards begin() + 1 below, which needs
  // at least one element.
  if (args.empty()) return holder;
  const std::string name = std::filesystem::path(args.front()).filename().string();
  // Matches the whole argument, and skips the first, which is the program's name.
  const bool serve_flag = std::ranges::find(args.begin() + 1, args.end(), "--serve") != args.end();
  // A prefix match, so a name with a suffix counts too, while the reported program stays
  // "corvanel_serve". The "corvanel" tests below need the exact name: "/usr/bin/corvanel" with
  // "--serve" is a server, without it the app.
  if (name.starts_with("corvanel_serve")) {
    holder.kind = LockHolder::Kind::server;
    holder.program = "corvanel_serve";
  } else if (name == "corvanel" && serve_flag) {
    holder.kind = LockHolder::Kind::server;
    holder.program = "corvanel --serve";
  } else if (name == "corvanel") {
    holder.kind = LockHolder::Kind::app;
  }
  return holder;
}

std::string DataDirLockError::message() const {
  if (kind != Kind::in_use) return "could not open the data-dir lock " + detail;
  std::string who = holder.kind == LockHolder::Kind::server ? "a running server: " + holder.program
                    : holder.kind == LockHolder::Kind::app  ? std::string("the app")
                                                            : std::string("a running server or the app");
  // A process id of 0 means not known and is left out of the sentence.
  if (holder.pid > 0) who += ", process " + std::to_string(holder.pid);
  return "another Corvanel (" + who + ") is already using " + detail;
}

std::string data_folder_in_use_text(const DataDirLockError& error, bool session_bus) {
  if (error.kind != DataDirLockError::Kind::in_use) return error.message();
  switch (error.holder.kind) {
    case LockHolder::Kind::server:
      return "This data folder is in use by a running Corvanel server:\n\n" + error.detail +
             "\n\nStop the server (Ctrl-C in its console, or end " + error.holder.program +
             "), then open Corvanel again. To use that server from here instead, connect to it in Settings "
             "\u2192 Advanced \u2192 Remote server.";
    case LockHolder::Kind::app:
      if (!session_bus)
        return "This data folder is in use by Corvanel, already open on this computer:\n\n" + error.detail +
               "\n\nThis start has no session bus, so it cannot hand over to the open one. Use that Corvanel, or "
               "close it and then open Corvanel again.";
      return "This data folder is in use by Corvanel, open in another session on this computer:\n\n" + error.detail +
             "\n\nClose Corvanel there, then open it here again.";
    // Leaves the switch for the general text below, which covers both a server and the app.
    case LockHolder::Kind::unknown:
      break;
  }
  return "This data folder is in use by another Corvanel (a running server or the app):\n\n" + error.detail +
         "\n\nStop the server (Ctrl-C in its console, or end corvanel_serve) or close the other Corvanel, then open "
         "Corvanel again. To use a server from here instead, connect to it in Settings \u2192 Advanced \u2192 Remote "
         "server.";
}

void log_data_folder_in_use(const std::filesystem::path& data_dir, const LockHolder& holder, bool session_bus) {
  // The order matters: server first, then everything that is not the app, so session_bus decides
  // only between the two app wordings.
  const char* held_by = holder.kind == LockHolder::Kind::server ? "a running Corvanel server"
                        : holder.kind != LockHolder::Kind::app  ? "another Corvanel"
                        : session_bus                           ? "the Corvanel app in another session"
                                                                : "the Corvanel app, which a start without a session bus cannot hand over to";
  if (holder.pid > 0)
    log::error(kLockLog, "data folder in use by {}; not starting path={} pid={}", held_by, data_dir.string(), holder.pid);
  else
    log::error(kLockLog, "data folder in use by {}; not starting path={}", held_by, data_dir.string());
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
  // This code means another process has the lock; every other error is reported as io, without a
  // holder.
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    LockHolder holder;
    // The holder is looked up after the failed attempt and may have ended by then. With no process
    // id the default holder stays, unknown and 0, and the error is still in_use.
    if (auto pid = platform::lock_holder(path)) holder = lock_holder_from_arguments(*pid, platform::process_arguments(*pid));
    return std::unexpected(DataDirLockError{DataDirLockError::Kind::in_use, data_dir.string(), std::move(holder)});
  }
  return std::unexpected(DataDirLockError{DataDirLockError::Kind::io, path.string() + ": " + lock.error().message()});
}

}  // namespace corvanel::shell
