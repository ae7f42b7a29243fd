/*
 * Walks a folder of sheet files one directory entry at a time and collects the sheets that load.
 * The caller's directory iterator is the only state kept between steps, so the walk can also be
 * driven sheet by sheet. Sorting waits until the walk has ended, since entries arrive in no useful
 * order.
 */
#include "store/cram.h"

#include "base/unicode.h"
#include "store/jsonio.h"
#include "store/paths.h"
#include "store/record_order.h"

#include <system_error>

namespace corvanel::store {
namespace {

// The file name before and after its last ".", where a name whose only "." leads it (".json")
// has no extension.
struct NameParts {
  // Both views borrow the text that was split, so that text must outlive them.
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_extension(std::string_view name) {
  // "a.b.json" splits into "a.b" and "json"; "a." has an empty extension, which is not the same as
  // none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

CramStore::CramStore(const std::filesystem::path& data_dir) : dir_(cram_dir(data_dir)) {}

std::optional<CramSheet> load_listed_cram_sheet(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::string_view stem = split_extension(name).stem;
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  auto sheet = read_json_lenient<CramSheet>(path);
  if (!sheet || sheet->id != stem) return std::nullopt;
  return sheet;
}

std::optional<CramSheet> next_listed_cram_sheet(std::filesystem::directory_iterator& listing) {
  const std::filesystem::directory_iterator end;
  while (listing != end) {
    // Copied before the iterator moves on, because the increment replaces the entry. Moving first
    // also leaves the listing past this file on every way out, so the next call resumes after it.
    const std::filesystem::path path = listing->path();
    std::error_code error;
    listing.increment(error);
    if (error) listing = end;  // the listing itself broke off: nothing more to read
    if (split_extension(path.filename().native()).extension != "json") continue;
    if (auto sheet = load_listed_cram_sheet(path)) return sheet;
  }
  return std::nullopt;
}

std::vector<CramSheet> list_cram_sheets(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error) return {};
  std::vector<CramSheet> sheets;
  while (auto sheet = next_listed_cram_sheet(listing)) sheets.push_back(std::move(*sheet));
  order_cram_sheets(sheets);
  return sheets;
}

}  // namespace corvanel::store
