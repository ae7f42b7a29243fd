#pragma once
// Whole-file replacement that a reader never sees half done: the content goes to a hidden
// temporary file beside the target (".<name>.<16 hex>.tmp"), is flushed to disk and renamed
// over the target; the folder is flushed after the rename. A crash leaves the old content.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanel::store {

// An operating-system failure: its code and its text (or our own text, such as
// "failed to write whole buffer"). It names no path: callers add the path they report.
struct IoError {
  std::error_code code;
  std::string message;
};

enum class FileMode {
  normal,  // 0644
  secret,  // 0600, for files that hold secrets (also their temporary files)
};

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                               FileMode mode = FileMode::normal);

}  // namespace corvanel::store
