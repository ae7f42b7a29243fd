/*
 * Moves whole files through binary streams and reports no errors, so a failed write shows up only
 * when the content is compared.
 */
#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace corvanel::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string golden_file(std::string_view actual, const std::filesystem::path& path) {
  if (std::getenv("CORVANEL_UPDATE_GOLDEN") != nullptr) write_file(path, actual);
  // Reads back from disk even after an update, so the comparison also covers what was really
  // written.
  return read_file(path);
}

}  // namespace corvanel::testing
