/*
 * Examines PNG data for the tests in two independent ways: libpng's simplified API turns the bytes
 * into RGBA pixels, and the pngcheck program judges the file as a whole. Failures come back as
 * values, so the calling test can report them.
 */
#include "base/png_pixels.h"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace corvanel::testing {

std::array<std::uint8_t, 4> Pixels::at(int x, int y) const {
  // Widened before multiplying so that a large picture can't overflow int. With width 20, pixel
  // (15, 5) starts at (5 * 20 + 15) * 4 = 460; x and y must lie inside the picture.
  const std::size_t offset = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {rgba[offset], rgba[offset + 1], rgba[offset + 2], rgba[offset + 3]};
}

std::string read_binary_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<Pixels> decode_png(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  // Set before PNG_IMAGE_SIZE and the final read, since both follow the format.
  image.format = PNG_FORMAT_RGBA;
  Pixels pixels;
  pixels.width = static_cast<int>(image.width);
  pixels.height = static_cast<int>(image.height);
  pixels.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which at() relies on.
  if (png_image_finish_read(&image, nullptr, pixels.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pixels;
}

std::string pngcheck_complaint(std::string_view png, const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "checked.png";
  {
    // The inner scope closes the file, so its bytes are written out before pngcheck opens it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
  }
  const std::string command = "pngcheck -q '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "pngcheck could not be started";
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) said += buffer;
  // release() gives up ownership, or the deleter would close the pipe a second time.
  const int status = ::pclose(pipe.release());
  if (status == 0) return {};
  // An empty result means accepted, so a silent failure still needs a text.
  return said.empty() ? "pngcheck exited with status " + std::to_string(status) : said;
}

}  // namespace corvanel::testing
