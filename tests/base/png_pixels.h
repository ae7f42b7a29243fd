#pragma once
// PNG checks for the render tests: the decoded pixels (libpng), and pngcheck's verdict.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::testing {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // row by row, four bytes a pixel
  std::array<std::uint8_t, 4> at(int x, int y) const;
};

// The whole file; empty when it cannot be read.
std::string read_binary_file(const std::filesystem::path& file);

// None when the bytes are not a PNG libpng can read.
std::optional<Pixels> decode_png(std::string_view png);

// Whether pngcheck finds the file sound; `png` is written into `dir` for it. Its complaint, or
// empty when it accepts the file.
std::string pngcheck_complaint(std::string_view png, const std::filesystem::path& dir);

}  // namespace corvanel::testing
