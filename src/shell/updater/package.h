#pragma once
// Installing a verified update package: a ZIP of the program folder, read with libzip,
// unpacked into a new folder beside the program folder and then swapped in. Every entry
// must stay inside the folder (no absolute names, no "..", no backslashes), links and other
// special entries are refused, and the sizes are bounded, so a package cannot write outside
// its folder or fill the disk. The swap renames the running folder aside and the new one into
// its place; the old folder is kept until the next start removes it.
//
//   auto unpacked = unpack_package(zip_file, program_dir.parent_path() / ".corvanel-update");
//   if (unpacked) auto swapped = swap_in_program_folder(*unpacked, program_dir);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanel::shell::updater {

struct PackageLimits {
  std::uint64_t max_entries = 100000;
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  // unpacked, all entries together
};

// Whether an entry name may be written under the folder: relative, "/"-separated, without
// empty, "." or ".." components (a final "/" marks a folder).
bool is_confined_entry_name(std::string_view name);

// Unpacks `zip_file` into `destination` (made new: an existing one is refused) and answers it.
// On any failure the partly written folder is removed.
std::expected<std::filesystem::path, std::string> unpack_package(const std::filesystem::path& zip_file,
                                                                 const std::filesystem::path& destination,
                                                                 PackageLimits limits = {});

// Moves `program_dir` to "<program_dir>.old" (replacing an older one) and `unpacked` into its
// place; when the second rename fails the first is undone.
std::expected<void, std::string> swap_in_program_folder(const std::filesystem::path& unpacked,
                                                        const std::filesystem::path& program_dir);

}  // namespace corvanel::shell::updater
