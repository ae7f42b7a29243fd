#pragma once
// The cram sheet store: the data folder's "cram" folder, one file per sheet (cram/{id}.json),
// and one in-process lock that guards every file of it. Nothing is kept in memory: every call
// reads the folder or the file again. Blocking file work: each operation, and a guard's whole
// life, runs inside one blocking-pool task (run_blocking), so the lock is never held across a
// suspension; the guard releases it however its holder leaves, an exception included.
//
// A file counts as a sheet only when its extension is exactly "json", it reads as a CramSheet
// (sheet.h) and its name without the extension is valid UTF-8 equal to the stored `id`; any
// other file is invisible: never listed, served, pruned or removed.
//
//   get_cram_sheet(store, id)      the sheet, or none (unsafe id, missing, damaged, other id)
//   list_cram_sheets(store)        every sheet, newest first
//   save_cram_sheet(store, sheet)  writes it, then keeps the 20 newest sheets
//   delete_cram_sheet(store, id)   true when a sheet's file was removed
//
// The drill route's read-modify-write holds the lock from the read to the write:
//
//   auto held = lock_cram_store(store);
//   auto sheet = load_cram_sheet_locked(held, id);   // none: not found
//   sheet->drill_results[drill_id] = got_it;
//   auto written = write_cram_sheet_locked(held, *sheet);
//
// Lock order: the cram store's lock before the review store's, never the other way round.
#include "store/cram/sheet.h"
#include "store/store_error.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanel::store {

class CramStoreGuard;

class CramStore {
 public:
  explicit CramStore(const std::filesystem::path& data_dir);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend class CramStoreGuard;
  std::filesystem::path dir_;
  std::mutex lock_;
};

// Holds its store's lock while it lives; the locked operations take it as the proof that the
// caller holds the lock of the store it names.
class [[nodiscard]] CramStoreGuard {
 public:
  CramStore& store() const { return *store_; }

 private:
  friend CramStoreGuard lock_cram_store(CramStore& store);
  explicit CramStoreGuard(CramStore& store) : store_(&store), lock_(store.lock_) {}

  CramStore* store_;
  std::unique_lock<std::mutex> lock_;
};

CramStoreGuard lock_cram_store(CramStore& store);

// The sheet stored under `id`: none when the id is not a safe file id (no file is touched),
// when the file is missing, unreadable or damaged (damage logs "corrupt JSON ignored
// (first-boot semantics)"), or when the stored id differs from `id`.
std::optional<CramSheet> load_cram_sheet_locked(const CramStoreGuard& held, std::string_view id);
// Writes the sheet's file by atomic replacement. An id that is not a safe file id fails with
// the corrupt-file error of the folder, "unsafe cram sheet id <id>", writing nothing; a failed
// write is the I/O error, the old file left whole.
[[nodiscard]] std::expected<void, StoreError> write_cram_sheet_locked(const CramStoreGuard& held, const CramSheet& sheet);

std::optional<CramSheet> get_cram_sheet(CramStore& store, std::string_view id);
// Empty when the folder is missing or cannot be listed.
std::vector<CramSheet> list_cram_sheets(CramStore& store);
// Writes the sheet, then removes the sheets past the 20 newest (record_order.h), never the one
// just written: a sheet older than 20 others keeps its place and the oldest others go, so a
// build always finds the sheet it saved. A removal that fails is logged ("old cram sheet not
// pruned") and never fails the save; a failed write prunes nothing.
[[nodiscard]] std::expected<void, StoreError> save_cram_sheet(CramStore& store, const CramSheet& sheet);
// True when the sheet's file was removed; false, touching nothing, when there is no such sheet
// (as get_cram_sheet finds none) or its file vanished meanwhile; any other failure to remove
// it is the I/O error, the file left in place.
[[nodiscard]] std::expected<bool, StoreError> delete_cram_sheet(CramStore& store, std::string_view id);

// The sheet of one listed file: read leniently (nothing when the file is missing or does not
// read; a damaged file logs the corrupt-JSON warning), and kept only when the file's stem is
// valid UTF-8 equal to the sheet's `id`, so that a copied or renamed file is not listed under
// an id it is not stored by.
std::optional<CramSheet> load_listed_cram_sheet(const std::filesystem::path& path);

// The next sheet of the listing that loads, in the order the file system gives the entries;
// none at the end. Only names whose extension is exactly "json" are loaded (so never ".json"
// alone, "X.JSON" or the atomic writer's ".tmp" files); an entry that cannot be read or a file
// that does not load is passed over and the listing goes on.
std::optional<CramSheet> next_listed_cram_sheet(std::filesystem::directory_iterator& listing);

namespace detail {
// Test seam: called with a file's path just before pruning removes it. Empty: none.
void set_cram_prune_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace corvanel::store
