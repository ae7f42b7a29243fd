#pragma once
// Whole-file reads for the stores and exports.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace corvanel::store {

// The whole file; none when it does not exist; otherwise the operating system's error.
std::expected<std::optional<std::string>, std::error_code> read_file_if_exists(const std::filesystem::path& path);

}  // namespace corvanel::store
