#include "store/atomic.h"

#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/file_info.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/random.h"
#include "store/paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvanel::store {

namespace fs = std::filesystem;

std::expected<void, StoreError> write_all_to_file(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    auto written = platform::write_some(fd, bytes);
    if (!written) return std::unexpected(StoreError::io(path, written.error()));
    if (*written == 0) {
      return std::unexpected(
          StoreError::io(path, std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    }
    bytes.remove_prefix(*written);
  }
  return {};
}

namespace {

fs::path folder_of(const fs::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Errors name `target`: the temporary file is ours, the target is what the caller asked for.
[[nodiscard]] std::expected<void, StoreError> fill_and_close(platform::UniqueFd& file, std::string_view content,
                                                             const fs::path& target) {
  if (auto written = write_all_to_file(file.get(), content, target); !written) return written;
  if (auto synced = platform::sync_file(file.get()); !synced) return std::unexpected(StoreError::io(target, synced.error()));
  if (int err = file.close_checked(); err != 0) {
    return std::unexpected(StoreError::io(target, {err, std::system_category()}));
  }
  return {};
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

// The names of the temporary files this process is writing, from just before each is created
// until it is renamed or removed: the start's tidy, which may run beside writers, leaves them
// alone. By name alone: 16 random digits are unique whichever way the folder is spelled.
class TempsInProgress {
 public:
  void add(const fs::path& temp) {
    std::lock_guard hold(mutex_);
    names_.insert(temp.filename().native());
  }
  void remove(const fs::path& temp) {
    std::lock_guard hold(mutex_);
    names_.erase(temp.filename().native());
  }
  bool contains(const std::string& name) {
    std::lock_guard hold(mutex_);
    return names_.contains(name);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
};

TempsInProgress& temps_in_progress() {
  static TempsInProgress temps;
  return temps;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace {

std::atomic<std::shared_ptr<const WriteCheck>> write_check_for_tests;

}  // namespace

void set_write_check_for_tests(WriteCheck check) {
  write_check_for_tests.store(check ? std::make_shared<const WriteCheck>(std::move(check)) : nullptr);
}

std::expected<fs::path, StoreError> write_temp_file(const fs::path& target, std::string_view content, FileMode mode) {
  if (auto check = write_check_for_tests.load()) {
    if (std::error_code refused = (*check)(target)) return std::unexpected(StoreError::io(target, refused));
  }
  auto name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        StoreError::io(target, std::make_error_code(std::errc::invalid_argument), "path has no file name"));
  }
  if (auto parent = target.parent_path(); !parent.empty()) {
    if (auto made = ensure_dir_durable(parent); !made) return std::unexpected(StoreError::io(target, made.error()));
  }
  auto temp = folder_of(target) / ("." + name.native() + "." + base::hex_lower(platform::random_bytes(8)) +
                                   std::string(kTempSuffix));
  temps_in_progress().add(temp);
  // Exclusive creation: a name that is already taken is never opened, followed or removed.
  auto file = platform::create_new_file(temp, mode == FileMode::secret ? 0600 : 0644);
  if (!file) {
    temps_in_progress().remove(temp);
    return std::unexpected(StoreError::io(target, file.error()));
  }
  if (auto filled = fill_and_close(*file, content, target); !filled) {
    file->reset();
    (void)platform::remove_file(temp);
    temps_in_progress().remove(temp);
    return std::unexpected(filled.error());
  }
  return temp;
}

std::expected<void, StoreError> rename_replacing(const fs::path& temp, const fs::path& target) {
  // rename(2) replaces the target atomically, so there is no remove-then-rename fallback: that
  // could leave neither the old nor the new content at the target.
  auto renamed = platform::rename_replacing_file(temp, target);
  // Renamed, or left for the caller to remove (a tidy finding it first removes it as well).
  temps_in_progress().remove(temp);
  if (!renamed) return std::unexpected(StoreError::io(target, renamed.error()));
  return {};
}

namespace {

// "." + the target's name (one character at least) + "." + 16 lower-case hex digits + ".tmp", as
// write_temp_file makes it.
bool is_write_leftover_name(std::string_view name) {
  if (name.size() < 3 + kTempDigits + kTempSuffix.size() || name.front() != '.' || !name.ends_with(kTempSuffix)) {
    return false;
  }
  name.remove_suffix(kTempSuffix.size());
  const std::string_view digits = name.substr(name.size() - kTempDigits);
  if (!std::ranges::all_of(digits, is_lower_hex)) return false;
  return name[name.size() - kTempDigits - 1] == '.';
}

// When this process began (nanoseconds since 1970, as file times are read), taken while the
// program loads. A temporary written since is no crash's: another process may be writing it
// right now (the device commands take no data-folder lock).
const std::int64_t kProcessStartNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

void remove_write_leftovers(const fs::path& folder) {
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) return;
  std::vector<fs::path> leftovers;
  // File times lag the clock by up to the file system's span: a temporary stamped within it
  // before the start may still be another process's, and waits for the next start.
  const std::int64_t written_before = kProcessStartNs - platform::file_time_settle_ns(folder);
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    const std::string name = it->path().filename().native();
    if (!is_write_leftover_name(name) || temps_in_progress().contains(name)) continue;
    // The writer makes plain files only: a folder or a link of such a name is someone else's.
    auto info = platform::file_info_no_follow(it->path());
    if (info && info->is_regular() && info->modified_ns < written_before) leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    const std::string name = base::repair_utf8(leftover.filename().native());
    log::warn("corvanel_store::atomic", "removing a temporary file that an unfinished write left file={}", name);
    auto removed = platform::remove_file(leftover);
    if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
      log::warn("corvanel_store::atomic", "a temporary file could not be removed file={} error={}", name,
                removed.error().message());
    }
  }
}

void remove_write_leftovers_in_data_folder(const fs::path& data_dir) {
  for (const fs::path& folder :
       {data_dir, chats_dir(data_dir), jobs_dir(data_dir), cram_dir(data_dir), graph_dir(data_dir)}) {
    remove_write_leftovers(folder);
  }
}

Durability flush_folder_after_change(const fs::path& folder) {
  if (auto flushed = platform::sync_folder(folder); !flushed) {
    log::warn("corvanel_store::atomic",
              "a change is in effect but its folder could not be flushed: whether it outlasts a power loss is "
              "unknown folder={} error={}",
              path_text(folder), flushed.error().message());
    return Durability::unknown;
  }
  return Durability::on_disk;
}

std::expected<bool, StoreError> remove_file_durable(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed) {
    if (removed.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(StoreError::io(path, removed.error()));
  }
  flush_folder_after_change(folder_of(path));
  return true;
}

namespace {

// Moves the written temporary file over the target; a failed rename removes it.
std::expected<Durability, StoreError> replace_with(const fs::path& temp, const fs::path& target) {
  if (auto renamed = rename_replacing(temp, target); !renamed) {
    (void)platform::remove_file(temp);
    return std::unexpected(renamed.error());
  }
  // The content reached the disk before the rename; the folder's flush puts the rename there
  // too, so that a write that succeeded is still there after a power loss (until then a reader
  // sees the new file, and the disk may hold the old one, whole, but never a torn one).
  return flush_folder_after_change(folder_of(target));
}

}  // namespace

std::expected<Durability, StoreError> write_file_atomic_durability(const fs::path& target, std::string_view content,
                                                                  FileMode mode) {
  auto temp = write_temp_file(target, content, mode);
  if (!temp) return std::unexpected(temp.error());
  return replace_with(*temp, target);
}

std::expected<void, StoreError> write_file_atomic(const fs::path& target, std::string_view content, FileMode mode) {
  if (auto written = write_file_atomic_durability(target, content, mode); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

std::expected<platform::UniqueFd, StoreError> write_file_atomic_holding_old(const fs::path& target,
                                                                           std::string_view content, FileMode mode) {
  auto temp = write_temp_file(target, content, mode);
  if (!temp) return std::unexpected(temp.error());
  // Opened last, so that it is the file the rename replaces; a link is not followed to
  // whatever it names.
  auto old = platform::open_regular_no_follow(target);
  if (auto replaced = replace_with(*temp, target); !replaced) return std::unexpected(replaced.error());
  return old ? std::move(*old) : platform::UniqueFd();
}

}  // namespace corvanel::store
