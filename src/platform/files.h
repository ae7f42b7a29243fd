#pragma once
// The file-system calls the stores need beyond plain reads and writes, as thin layers over
// POSIX. Every failure is the operating system's error code.
#include "platform/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace corvanel::platform {

// The calling thread's errno as an error code.
std::error_code last_os_error();

// Creates a new file for writing with `mode` (less the umask); fails with file_exists when
// anything, a dangling link included, already has that name.
std::expected<UniqueFd, std::error_code> create_new_file(const std::filesystem::path& path, mode_t mode);

// Opens a file for reading and writing, creating it with `mode` when missing; never truncates.
std::expected<UniqueFd, std::error_code> open_or_create_file(const std::filesystem::path& path, mode_t mode);

// Opens a regular file for reading, following links. Anything else fails before a byte is
// read: a folder with is_a_directory, a FIFO, socket or device with invalid_argument. The open
// itself does not wait for a FIFO's writer.
std::expected<UniqueFd, std::error_code> open_regular_for_reading(const std::filesystem::path& path);
// The same without following a link in the last component: a link there fails with
// too_many_symbolic_link_levels.
std::expected<UniqueFd, std::error_code> open_regular_no_follow(const std::filesystem::path& path);

// Opens a file for writing, creating it with `mode` when missing and emptying it when present;
// a link in the last component is not followed (it fails with too_many_symbolic_link_levels).
std::expected<UniqueFd, std::error_code> create_or_truncate_file(const std::filesystem::path& path, mode_t mode);

// Reads up to `buffer.size()` bytes, repeated when interrupted; zero at the end of the file.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer);

// One write(2), repeated when interrupted by a signal. Answers the number of bytes accepted,
// which can be fewer than given, and zero when the system accepted nothing.
std::expected<std::size_t, std::error_code> write_some(int fd, std::string_view data);

// Forces the file's content and attributes to stable storage.
std::expected<void, std::error_code> sync_file(int fd);
// Forces the file's content, and its size, to stable storage (not its times).
std::expected<void, std::error_code> sync_file_data(int fd);
// Forces a folder's entries (the names made, renamed or removed in it) to stable storage. A
// file system that cannot flush a folder (it refuses with invalid_argument) has nothing to flush.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir);
// The same for a folder held open (open_folder).
std::expected<void, std::error_code> sync_folder(int fd);
// Opens a folder for reading its entries or flushing them; anything else fails with
// not_a_directory.
std::expected<UniqueFd, std::error_code> open_folder(const std::filesystem::path& dir);

// Renames `from` to `to`, atomically replacing whatever file stands at `to`.
std::expected<void, std::error_code> rename_replacing_file(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// Renames without ever replacing: an existing `to` fails with file_exists.
std::expected<void, std::error_code> rename_keeping_target(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// Removes one name (not a folder); a missing name is an error (no_such_file_or_directory).
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

// Creates one folder with `mode` (less the umask); an existing name fails with file_exists.
std::expected<void, std::error_code> make_folder(const std::filesystem::path& path, mode_t mode);

}  // namespace corvanel::platform
