#pragma once
// Whole-file reads and writes for tests: bytes in, bytes out, no text-mode translation.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanel::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content, creating missing parent folders first.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The golden file's bytes, to compare `actual` with. With CORVANEL_UPDATE_GOLDEN set, the file
// is first rewritten with `actual` (then read the difference before committing it).
std::string golden_file(std::string_view actual, const std::filesystem::path& path);

}  // namespace corvanel::testing
