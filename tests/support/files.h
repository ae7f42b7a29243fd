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

}  // namespace corvanel::testing
