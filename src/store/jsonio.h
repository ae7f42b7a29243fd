#pragma once
// Reading and writing the stores' JSON and JSON-lines files, for any record with a field walk
// (base/json_record.h) and for free-form Json. Blocking file work: run it on the blocking pool.
//
//   read_json_lenient<T>(path)   the record, or absent when the file is missing, unreadable or
//                                damaged; damage logs "corrupt JSON ignored (first-boot semantics)"
//   read_json_value_setting_aside(path, writers_lock)
//                                free-form JSON, absent when missing, unreadable or damaged; a
//                                damaged file is first renamed "<name>.corrupt-<UTC time>" so
//                                that the next save cannot replace what it held (under the lock
//                                that the file's writers hold, never a file a writer just saved)
//   read_json_strict<T>(path)    the record, absent when the file does not exist, else Io or
//                                Corrupt errors
//   write_json_pretty(path, r)   pretty text and one line feed, replaced atomically; secret files
//                                pass FileMode::secret (0600)
//   write_jsonl(path, rs)        one compact record per line, every line ending in a line feed,
//                                replaced atomically (no records: an empty file)
//   append_jsonl(path, rs)       adds such lines at the end, creating the folders and the file;
//                                after a torn last line it first ends that line; not flushed
//                                unless asked (AppendDurability::flushed); one that fails is
//                                cut back to where it began
//   read_jsonl<T>(path)          the records of the lines that read, in file order, and the
//                                count of lines that did not; a missing file has none
//
//   auto sheet = store::read_json_strict<CramSheet>(dir / "s1.json");
//   if (!sheet) return std::unexpected(sheet.error());       // StoreError
//   if (!*sheet) ...                                          // no such file
#include "base/json_record.h"
#include "store/atomic.h"
#include "store/store_error.h"

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::store {

// How an append ends. `unflushed`: the lines are left to the system to write when it will; a
// crash of this program keeps them, a power loss may take them (a last line cut short, or
// zeros in place of lines). `flushed`: the append waits until its lines are on the disk (and
// a file or folder it made is in its folder), for an append that a record written next
// declares done, such as an entry saying that an import finished: without the flush the
// record, flushed by its own write, could reach the disk without the lines it stands for.
enum class AppendDurability { unflushed, flushed };

namespace detail {
// The whole file: the one reader of every stored file. Only a regular file is read: a folder
// fails with is_a_directory, a FIFO, socket or device with invalid_argument, without waiting
// for a writer. A file longer than `max_bytes` fails with file_too_large. Otherwise the error
// of the failed open or read.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                                    std::size_t max_bytes = SIZE_MAX);
void warn_corrupt_ignored(const std::filesystem::path& path, const base::JsonError& error);
[[nodiscard]] std::expected<void, StoreError> replace_file(const std::filesystem::path& path, std::string_view content,
                                                           FileMode mode);
[[nodiscard]] std::expected<void, StoreError> append_lines(const std::filesystem::path& path, std::string lines,
                                                           AppendDurability durability);
// Where an append to the file would begin: its length now (0 when it does not exist).
[[nodiscard]] std::expected<std::uint64_t, StoreError> append_point(const std::filesystem::path& path);
// Takes back the appends made since `point` (append_point's answer), flushed: for a change of
// several appends whose later one failed, so that its answer of failure leaves no line of it.
[[nodiscard]] std::expected<void, StoreError> cut_back_to(const std::filesystem::path& path, std::uint64_t point);
// The lines of a JSON-lines text that hold something, without a closing carriage return.
std::vector<std::string_view> content_lines(std::string_view text);
// The deepest nesting of arrays and objects in a JSON text (the outermost is level 1): a text
// written deeper than base::kJsonMaxDepth cannot be read back.
std::size_t json_nesting(std::string_view text);
}  // namespace detail

// A file longer than `max_bytes` is unreadable (absent, nothing logged).
template <class T>
std::optional<T> read_json_lenient(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX) {
  auto bytes = detail::read_file(path, max_bytes);
  if (!bytes) return std::nullopt;
  auto record = base::read_json<T>(*bytes);
  if (!record) {
    detail::warn_corrupt_ignored(path, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// A damaged file is renamed only while `writers_lock` is held, the lock that every writer of
// the file holds while it replaces it, and only after the file has been read again under that
// lock: a reader that met damaged bytes just before a writer saved a sound document in their
// place reads that document and moves nothing. The lock is taken only for a damaged file.
std::optional<Json> read_json_value_setting_aside(const std::filesystem::path& path, std::mutex& writers_lock);
// The same for a caller that already holds the writers' lock of the file.
std::optional<Json> read_json_value_setting_aside_while_locked(const std::filesystem::path& path);

namespace detail {
// Test seam: called by read_json_value_setting_aside after it has read damaged bytes and before
// it takes the writers' lock, so that a test can put a writer's save in that window. Empty: none.
void set_damaged_read_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

namespace detail {
// Moves a damaged file aside (set_aside_damaged_file) and logs the warning "corrupt JSON ignored
// (first-boot semantics)" with the path, the reader's error and where it went (or why it could
// not move). Call it only under the lock that the file's writers hold.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> set_aside_damaged_and_warn(
    const std::filesystem::path& path, std::string_view error);
}  // namespace detail

// Renames a damaged file to "<name>.corrupt-<YYYY-MM-DDTHH-MM-SS.mmmZ>" beside it (a number is
// added when that name is taken) and gives the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> set_aside_damaged_file(
    const std::filesystem::path& path);

template <class T>
[[nodiscard]] std::expected<std::optional<T>, StoreError> read_json_strict(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<T>();
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  auto record = base::read_json<T>(*bytes);
  if (!record) return std::unexpected(StoreError::corrupt(path, std::move(record.error().message)));
  return std::optional<T>(std::move(*record));
}

// Writes `value` as pretty JSON (two-space indent, one line feed at the end) by atomic
// replacement. Fails with the corrupt-file error "serialize: <cause>" when the value cannot be
// written, such as text that is not UTF-8 (nothing is touched), or the I/O error of the write.
[[nodiscard]] std::expected<void, StoreError> save_json_document(const std::filesystem::path& path, const Json& value);

template <class T>
[[nodiscard]] std::expected<void, StoreError> write_json_pretty(const std::filesystem::path& path, const T& record,
                                                                FileMode mode = FileMode::normal) {
  std::string text = base::encode_json_pretty(record);
  text.push_back('\n');
  return detail::replace_file(path, text, mode);
}

template <class T>
std::string encode_json_lines(const std::vector<T>& records) {
  std::string text;
  for (const T& record : records) {
    text += base::encode_json_compact(record);
    text.push_back('\n');
  }
  return text;
}

template <class T>
[[nodiscard]] std::expected<void, StoreError> write_jsonl(const std::filesystem::path& path,
                                                          const std::vector<T>& records) {
  return detail::replace_file(path, encode_json_lines(records), FileMode::normal);
}

template <class T>
[[nodiscard]] std::expected<void, StoreError> append_jsonl(
    const std::filesystem::path& path, const std::vector<T>& records,
    AppendDurability durability = AppendDurability::unflushed) {
  if (records.empty()) return {};
  return detail::append_lines(path, encode_json_lines(records), durability);
}

template <class T>
struct JsonLines {
  std::vector<T> records;
  std::size_t failed_lines = 0;
};

template <class T>
[[nodiscard]] std::expected<JsonLines<T>, StoreError> read_jsonl(const std::filesystem::path& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return JsonLines<T>{};
    return std::unexpected(StoreError::io(path, bytes.error()));
  }
  JsonLines<T> lines;
  for (std::string_view line : detail::content_lines(*bytes)) {
    if (auto record = base::read_json<T>(line)) {
      lines.records.push_back(std::move(*record));
    } else {
      ++lines.failed_lines;
    }
  }
  return lines;
}

}  // namespace corvanel::store
