#include "store/jsonio.h"

#include "base/ids.h"
#include "base/json_read.h"
#include "base/log.h"
#include "platform/clock.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "store/paths.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvanel::store::detail {
namespace {

using platform::last_os_error;

[[nodiscard]] std::expected<platform::UniqueFd, std::error_code> open_file(const std::filesystem::path& path,
                                                                           int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  return platform::UniqueFd(fd);
}

struct AppendEnd {
  std::uint64_t size = 0;  // where the append begins
  bool was_empty = false;
  bool ends_inside = false;  // the last byte is something other than a line feed
};

// Whether the file is empty, and whether a non-empty file's last byte is something other than
// a line feed: a line torn by an append that failed half way.
[[nodiscard]] std::expected<AppendEnd, std::error_code> ends_inside_a_line(int fd) {
  auto info = platform::file_info(fd);
  if (!info) return std::unexpected(info.error());
  if (info->size == 0) return AppendEnd{.size = 0, .was_empty = true};
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, static_cast<off_t>(info->size - 1));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(last_os_error());
  return AppendEnd{.size = info->size, .ends_inside = n == 1 && last != '\n'};
}

// Cuts an open file back to `length`, repeating an interrupted cut.
[[nodiscard]] std::expected<void, std::error_code> truncate_to(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

namespace {

// A buffer of tens of megabytes filled at once is faulted in 4 KiB page by page, which costs
// more than the copy itself: it asks for large pages where the system gives them on request.
void advise_large_pages(std::string& buffer) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  if (buffer.capacity() < 4 * kLargePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kLargePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
#else
  (void)buffer;
#endif
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // A FIFO or device at a store path must not hang the reader: only a regular file is read.
  auto fd = platform::open_regular_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  auto info = platform::file_info(fd->get());
  if (!info) return std::unexpected(info.error());
  if (info->size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string bytes;
  // One byte more than the size, so that the read which meets the end needs no new buffer; room
  // for the JSON reader's padding, so that it parses the text where it lies; and a little more,
  // so that a caller changing a few parts of a large text can change it where it lies.
  bytes.reserve(info->size + 1 + base::kJsonReadPadding + info->size / 64);
  advise_large_pages(bytes);
  std::size_t filled = 0;
  std::error_code failed;
  // The buffer is read into as it is: zero-filling tens of megabytes first costs as much again.
  const auto read_into = [&](char* data, std::size_t room) {
    while (filled < room) {
      auto n = platform::read_some(fd->get(), std::span(data + filled, room - filled));
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      filled += *n;
    }
    return filled;
  };
  std::size_t room = info->size + 1;
  bytes.resize_and_overwrite(room, read_into);
  while (!failed && filled == room && filled <= max_bytes) {
    room += 4096;  // the file grew
    bytes.resize_and_overwrite(room, read_into);
  }
  if (failed) return std::unexpected(failed);
  if (filled > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return bytes;
}

void warn_corrupt_ignored(const std::filesystem::path& path, const base::JsonError& error) {
  log::warn("corvanel_store::jsonio", "corrupt JSON ignored (first-boot semantics) path={} error={}", path_text(path),
            error.message);
}

std::size_t json_nesting(std::string_view text) {
  // A long chat is mostly string content: each string is skipped to its closing quote with
  // memchr rather than walked byte by byte. A quote closes the string unless an odd run of
  // backslashes comes right before it (JSON has no other use for a backslash).
  std::size_t depth = 0;
  std::size_t deepest = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; at < end; ++at) {
    const char c = *at;
    if (c == '"') {
      const char* quote = at;
      for (;;) {
        quote = static_cast<const char*>(std::memchr(quote + 1, '"', static_cast<std::size_t>(end - quote - 1)));
        if (quote == nullptr) return deepest;  // an unclosed string: nothing after it counts
        std::size_t backslashes = 0;
        for (const char* back = quote - 1; back > at && *back == '\\'; --back) ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      at = quote;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<void, StoreError> replace_file(const std::filesystem::path& path, std::string_view content,
                                             FileMode mode) {
  return write_file_atomic(path, content, mode);
}

std::expected<void, StoreError> append_lines(const std::filesystem::path& path, std::string lines,
                                             AppendDurability durability) {
  const bool flushed = durability == AppendDurability::flushed;
  if (path.has_parent_path()) {
    auto made = flushed ? ensure_dir_durable(path.parent_path()) : ensure_dir(path.parent_path());
    if (!made) return std::unexpected(StoreError::io(path, made.error()));
  }
  auto fd = open_file(path, O_RDWR | O_APPEND | O_CREAT);
  if (!fd) return std::unexpected(StoreError::io(path, fd.error()));
  auto torn = ends_inside_a_line(fd->get());
  if (!torn) return std::unexpected(StoreError::io(path, torn.error()));
  // The torn line stays a line that does not read; the new records must not be glued to it.
  if (torn->ends_inside) lines.insert(lines.begin(), '\n');
  // An append that failed is cut back to where it began: an answer of failure leaves the file
  // as it was, with no line of it for a reader (the cut itself failing leaves the lines that
  // were written, as a crash would).
  auto cut_back = [&](StoreError failure) -> std::expected<void, StoreError> {
    (void)truncate_to(fd->get(), torn->size);
    return std::unexpected(std::move(failure));
  };
  if (auto written = write_all_to_file(fd->get(), lines, path); !written) return cut_back(std::move(written.error()));
  if (!flushed) return {};
  if (auto synced = platform::sync_file_data(fd->get()); !synced) return cut_back(StoreError::io(path, synced.error()));
  // A file this append made (or found empty) is flushed into its folder as well.
  if (torn->was_empty) {
    auto folder = path.parent_path();
    flush_folder_after_change(folder.empty() ? std::filesystem::path(".") : folder);
  }
  return {};
}

std::expected<std::uint64_t, StoreError> append_point(const std::filesystem::path& path) {
  auto info = platform::file_info(path);
  if (info) return info->size;
  if (info.error() == std::errc::no_such_file_or_directory) return 0;
  return std::unexpected(StoreError::io(path, info.error()));
}

std::expected<void, StoreError> cut_back_to(const std::filesystem::path& path, std::uint64_t point) {
  auto fd = open_file(path, O_WRONLY);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(StoreError::io(path, fd.error()));
  }
  if (auto cut = truncate_to(fd->get(), point); !cut) return std::unexpected(StoreError::io(path, cut.error()));
  if (auto synced = platform::sync_file_data(fd->get()); !synced) return std::unexpected(StoreError::io(path, synced.error()));
  return {};
}

std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace corvanel::store::detail

namespace corvanel::store {

std::expected<std::filesystem::path, std::error_code> set_aside_damaged_file(const std::filesystem::path& path) {
  std::string stamp = base::format_iso_timestamp(platform::unix_millis_now());
  std::ranges::replace(stamp, ':', '-');  // a name that every file system and shell takes
  const std::string base_name = path.filename().string() + ".corrupt-" + stamp;
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path target = path;
    target.replace_filename(attempt == 0 ? base_name : base_name + "-" + std::to_string(attempt));
    auto renamed = platform::rename_keeping_target(path, target);
    if (renamed) return target;
    if (renamed.error() != std::errc::file_exists || attempt == 99) return std::unexpected(renamed.error());
  }
}

namespace {

std::function<void(const std::filesystem::path&)>& damaged_read_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

}  // namespace

void detail::set_damaged_read_hook_for_testing(std::function<void(const std::filesystem::path&)> hook) {
  damaged_read_hook() = std::move(hook);
}

std::optional<Json> read_json_value_setting_aside_while_locked(const std::filesystem::path& path) {
  // No writer can replace the file between this read and the rename: what is moved is what was read.
  auto bytes = detail::read_file(path);
  if (!bytes) return std::nullopt;
  auto value = base::parse_json(*bytes);
  if (value) return std::move(*value);
  (void)detail::set_aside_damaged_and_warn(path, value.error().message);  // logged either way
  return std::nullopt;
}

std::expected<std::filesystem::path, std::error_code> detail::set_aside_damaged_and_warn(const std::filesystem::path& path,
                                                                                         std::string_view error) {
  auto moved = set_aside_damaged_file(path);
  if (moved) {
    log::warn("corvanel_store::jsonio", "corrupt JSON ignored (first-boot semantics) path={} error={} moved_to={}",
              path_text(path), error, path_text(*moved));
  } else {
    log::warn("corvanel_store::jsonio", "corrupt JSON ignored (first-boot semantics) path={} error={} move_failed={}",
              path_text(path), error, moved.error().message());
  }
  return moved;
}

std::optional<Json> read_json_value_setting_aside(const std::filesystem::path& path, std::mutex& writers_lock) {
  auto bytes = detail::read_file(path);
  if (!bytes) return std::nullopt;
  if (auto value = base::parse_json(*bytes)) return std::move(*value);
  if (const auto& hook = damaged_read_hook()) hook(path);
  // The damaged bytes may have been replaced since: by a writer's sound document, or moved aside
  // by another reader. Only what the file holds under the writers' lock decides.
  std::lock_guard hold(writers_lock);
  return read_json_value_setting_aside_while_locked(path);
}

std::expected<void, StoreError> save_json_document(const std::filesystem::path& path, const Json& value) {
  std::string text;
  try {
    text = value.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(StoreError::corrupt(path, std::string("serialize: ") + e.what()));
  }
  text += '\n';
  if (auto written = write_file_atomic(path, text); !written) return written;
  return {};
}

}  // namespace corvanel::store
