#include "store/cram/store.h"

#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/record_order.h"

#include <system_error>

namespace corvanel::store {
namespace {

constexpr std::string_view kCramStoreLog = "corvanel_store::cram";

// A sheet is a few kilobytes; a file far larger than any sheet is not read at all.
constexpr std::size_t kCramSheetMaxBytes = 16 * 1024 * 1024;

// The file name before and after its last ".", where a name whose only "." leads it (".json")
// has no extension.
struct CramNameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

CramNameParts split_cram_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::filesystem::path cram_sheet_path(const CramStore& store, std::string_view id) {
  return store.dir() / (std::string(id) + ".json");
}

// Every sheet of the folder, newest first. The caller holds the lock.
std::vector<CramSheet> list_cram_folder(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error) return {};
  std::vector<CramSheet> sheets;
  while (auto sheet = next_listed_cram_sheet(listing)) sheets.push_back(std::move(*sheet));
  order_cram_sheets(sheets);
  return sheets;
}

std::function<void(const std::filesystem::path&)>& cram_prune_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// Removes the sheets past the newest 20, never `just_saved`, and flushes the folder once
// after them, so that a pruned sheet does not come back after a power loss. A removal that
// fails is logged and the pass goes on: the save it follows has succeeded.
void prune_cram_sheets(const CramStoreGuard& held, std::string_view just_saved) {
  bool removed_any = false;
  for (const std::string& id : cram_sheets_to_prune(list_cram_folder(held.store().dir()), just_saved)) {
    if (!base::is_safe_file_id(id)) continue;
    const std::filesystem::path path = cram_sheet_path(held.store(), id);
    if (cram_prune_hook()) cram_prune_hook()(path);
    auto removed = platform::remove_file(path);
    if (removed) {
      removed_any = true;
    } else {
      log::info(kCramStoreLog, "old cram sheet not pruned sheet={} error={}", id, removed.error().message());
    }
  }
  if (removed_any) flush_folder_after_change(held.store().dir());
}

}  // namespace

CramStore::CramStore(const std::filesystem::path& data_dir) : dir_(cram_dir(data_dir)) {}

CramStoreGuard lock_cram_store(CramStore& store) { return CramStoreGuard(store); }

std::optional<CramSheet> load_listed_cram_sheet(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::string_view stem = split_cram_file_name(name).stem;
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  auto sheet = read_json_lenient<CramSheet>(path, kCramSheetMaxBytes);
  if (!sheet || sheet->id != stem) return std::nullopt;
  return sheet;
}

std::optional<CramSheet> next_listed_cram_sheet(std::filesystem::directory_iterator& listing) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    const std::filesystem::path path = listing->path();
    std::error_code error;
    listing.increment(error);
    if (error) listing = end;  // the listing itself broke off: nothing more to read
    if (split_cram_file_name(path.filename().native()).extension != "json") continue;
    if (auto sheet = load_listed_cram_sheet(path)) return sheet;
  }
  return std::nullopt;
}

std::optional<CramSheet> load_cram_sheet_locked(const CramStoreGuard& held, std::string_view id) {
  if (!base::is_safe_file_id(id)) return std::nullopt;
  auto sheet = read_json_lenient<CramSheet>(cram_sheet_path(held.store(), id), kCramSheetMaxBytes);
  if (!sheet || sheet->id != id) return std::nullopt;
  return sheet;
}

std::expected<void, StoreError> write_cram_sheet_locked(const CramStoreGuard& held, const CramSheet& sheet) {
  if (!base::is_safe_file_id(sheet.id))
    return std::unexpected(StoreError::corrupt(held.store().dir(), "unsafe cram sheet id " + sheet.id));
  return write_json_pretty(cram_sheet_path(held.store(), sheet.id), sheet);
}

std::optional<CramSheet> get_cram_sheet(CramStore& store, std::string_view id) {
  const CramStoreGuard held = lock_cram_store(store);
  return load_cram_sheet_locked(held, id);
}

std::vector<CramSheet> list_cram_sheets(CramStore& store) {
  const CramStoreGuard held = lock_cram_store(store);
  return list_cram_folder(store.dir());
}

std::expected<void, StoreError> save_cram_sheet(CramStore& store, const CramSheet& sheet) {
  const CramStoreGuard held = lock_cram_store(store);
  if (auto written = write_cram_sheet_locked(held, sheet); !written) return written;
  prune_cram_sheets(held, sheet.id);
  return {};
}

std::expected<bool, StoreError> delete_cram_sheet(CramStore& store, std::string_view id) {
  const CramStoreGuard held = lock_cram_store(store);
  if (!load_cram_sheet_locked(held, id)) return false;
  // Flushed out of the folder before the answer says it is gone.
  return remove_file_durable(cram_sheet_path(store, id));
}

namespace detail {

void set_cram_prune_hook_for_testing(std::function<void(const std::filesystem::path&)> hook) {
  cram_prune_hook() = std::move(hook);
}

}  // namespace detail
}  // namespace corvanel::store
