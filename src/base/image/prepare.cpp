#include "base/image/prepare.h"

#include "base/image/helper_dirs.h"
#include "base/image/image_module.h"
#include "base/log.h"
#include "platform/shared_library.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace corvanel::base::image {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kImageLog = "corvanel_base::image";

ImageError image_error(ImageErrorKind kind, std::string message) { return ImageError{kind, std::move(message)}; }

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view signature, std::size_t at = 0) {
  if (bytes.size() < at + signature.size()) return false;
  return std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

std::uint32_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}
std::uint32_t little_endian_at(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// The sizes of the BMP info headers that carry 32-bit width and height.
bool is_bmp_info_header_size(std::uint32_t size) {
  constexpr std::array<std::uint32_t, 6> kSizes = {40, 52, 56, 64, 108, 124};
  return std::ranges::find(kSizes, size) != kSizes.end();
}

// A RIFF file (WEBP) states its length; the WEBP loader decodes what it has of a cut one
// without complaint.
bool riff_is_cut(std::span<const std::uint8_t> bytes) {
  return bytes.size() < 8 || bytes.size() - 8 < little_endian_at(bytes, 4, 4);
}

// The pixel count the fixed-place header fields of PNG (IHDR), GIF (logical screen) and BMP
// (info header) announce; the loaders report the others' sizes as soon as they read them.
std::optional<std::uint64_t> announced_pixels(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  if (mime_type == "image/png" && bytes.size() >= 24 && starts_with_bytes(bytes, "IHDR", 12)) {
    width = big_endian_at(bytes, 16);
    height = big_endian_at(bytes, 20);
  } else if (mime_type == "image/gif" && bytes.size() >= 10) {
    width = little_endian_at(bytes, 6, 2);
    height = little_endian_at(bytes, 8, 2);
  } else if (mime_type == "image/bmp" && bytes.size() >= 26 && is_bmp_info_header_size(little_endian_at(bytes, 14, 4))) {
    width = static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(little_endian_at(bytes, 18, 4))));
    height = static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(little_endian_at(bytes, 22, 4))));
  } else {
    return std::nullopt;
  }
  return width * height;
}

// Where the module may lie: beside the program and in <prefix>/lib/corvanel (the build
// folder's lib/corvanel for the programs of src/, tests and bench), then the system's library
// search. No setting names another folder: a module is code the program runs unchecked, and
// every program, the tests' too, finds its own where it was built or installed.
std::vector<stdfs::path> image_module_attempts() {
  std::vector<stdfs::path> attempts;
  for (const stdfs::path& dir : image_helper_dirs()) {
    std::error_code code;
    if (auto file = dir / kImageModuleFile; stdfs::is_regular_file(file, code)) attempts.push_back(std::move(file));
  }
  attempts.emplace_back(kImageModuleFile);  // no slash: the system's library search
  return attempts;
}

std::expected<const ImageModule*, std::string> open_image_module(const stdfs::path& file) {
  auto library = platform::SharedLibrary::open(file);
  if (!library) return std::unexpected(library.error());
  auto* entry = library->function<ImageModuleEntry>(kImageModuleEntry);
  if (entry == nullptr) return std::unexpected(file.string() + ": no entry point " + kImageModuleEntry);
  const ImageModule* module = entry(kImageModuleAbi);
  if (module == nullptr) return std::unexpected(file.string() + ": built for another version of the program");
  return module;  // loaded for the life of the process
}

// The process's one image module, loaded by the first call, or why there is none.
const std::expected<const ImageModule*, std::string>& image_module() {
  static const std::expected<const ImageModule*, std::string> loaded = [] {
    std::string cause;
    for (const stdfs::path& attempt : image_module_attempts()) {
      auto module = open_image_module(attempt);
      if (module) return module;
      if (!cause.empty()) cause += "; ";
      cause += module.error();
    }
    log::warn(kImageLog, "image support unavailable: the image module could not be loaded cause={}", cause);
    return std::expected<const ImageModule*, std::string>(std::unexpect, std::move(cause));
  }();
  return loaded;
}

ImageError image_module_missing() {
  return image_error(ImageErrorKind::undecodable, "image support is unavailable: " + image_module().error());
}

}  // namespace

std::string sniff_image_type(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return "image/webp";
  if (starts_with_bytes(bytes, "BM")) return "image/bmp";
  return {};
}

std::expected<PreparedImage, ImageError> prepare_for_model(std::span<const std::uint8_t> bytes) {
  const std::string mime_type = sniff_image_type(bytes);
  if (mime_type.empty()) return std::unexpected(image_error(ImageErrorKind::not_an_image, "not an image: no PNG, JPEG, GIF, WEBP or BMP signature"));
  if (bytes.size() > kMaxInputBytes) {
    return std::unexpected(image_error(ImageErrorKind::too_large, "image too large: " + std::to_string(bytes.size()) + " bytes (at most " +
                                                                      std::to_string(kMaxInputBytes) + ")"));
  }
  if (mime_type == "image/webp" && riff_is_cut(bytes)) {
    return std::unexpected(image_error(ImageErrorKind::undecodable, "image does not decode: the data ends before its stated length"));
  }
  if (auto pixels = announced_pixels(bytes, mime_type); pixels && *pixels > kMaxPixels) {
    return std::unexpected(image_error(ImageErrorKind::too_large, "image too large: the header announces " + std::to_string(*pixels) +
                                                                      " pixels (at most 100 megapixels)"));
  }
  const auto& module = image_module();
  if (!module) return std::unexpected(image_module_missing());
  return (*module)->prepare_decoded(bytes, mime_type);
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_png(std::span<const std::uint8_t> rgba, int width, int height,
                                                                 int stride) {
  if (width <= 0 || height <= 0) return std::unexpected(image_error(ImageErrorKind::encode_failed, "image size must be positive"));
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > kMaxPixels) return std::unexpected(image_error(ImageErrorKind::too_large, "image too large: over 100 megapixels"));
  const std::uint64_t row = static_cast<std::uint64_t>(width) * 4;
  if (stride < 0 || static_cast<std::uint64_t>(stride) < row) {
    return std::unexpected(image_error(ImageErrorKind::encode_failed, "image stride shorter than a row"));
  }
  const std::uint64_t needed = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height - 1) + row;
  if (rgba.size() < needed) return std::unexpected(image_error(ImageErrorKind::encode_failed, "image pixels shorter than its rows"));
  const auto& module = image_module();
  if (!module) return std::unexpected(image_module_missing());
  return (*module)->encode_rgba_png(rgba, width, height, stride);
}

}  // namespace corvanel::base::image
