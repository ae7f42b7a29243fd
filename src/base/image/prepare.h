#pragma once
// Images made fit for a model's request, and PNG encoding of raw pixels.
//
//   auto image = base::image::prepare_for_model(file_bytes);
//   if (!image) -> not an image the model can take (image.error().message says why)
//   else        -> attach image->bytes as image->mime_type
//
// The decoder is chosen by the bytes' signature (PNG, JPEG, GIF, WEBP, BMP), never by a file
// name. Only bytes that decode are attached. An image within limits (at most 2,000 px on its
// long side and 3.75 MiB, whose base64 stays within the engines' 5 MiB) passes unchanged; a
// BMP, which no engine takes, becomes PNG; a larger image is decoded at the target size (aspect
// kept) and written as JPEG, or PNG when it has transparent pixels, shrinking further until it
// fits. Work is bounded: a header announcing more than 100 megapixels is refused before any
// pixel is decoded, and at most one full decoded copy is held at a time.
//
// Thread-safe; each call is self-contained and blocking (call it on the blocking pool).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvanel::base::image {

inline constexpr int kMaxLongSide = 2000;
inline constexpr std::size_t kMaxModelBytes = 3'932'160;  // 3.75 MiB: base64 of it is 5 MiB
inline constexpr std::uint64_t kMaxPixels = 100'000'000;
inline constexpr std::size_t kMaxInputBytes = 64u << 20;

enum class ImageErrorKind : std::uint8_t {
  not_an_image,   // no known signature
  too_large,      // refused before decoding: input or announced pixel count over the bounds
  undecodable,    // the bytes do not decode as the signature's type
  encode_failed,  // decoded, but no encoding fits the limits
};

struct ImageError {
  ImageErrorKind kind = ImageErrorKind::undecodable;
  std::string message;
};

struct PreparedImage {
  std::string mime_type;  // "image/png", "image/jpeg", "image/gif", "image/webp"
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
};

// The signature's media type ("image/jpeg", "image/png", "image/gif", "image/webp",
// "image/bmp"), or empty when the bytes carry none. Signatures are tried in that order; bytes
// shorter than a signature do not match it.
std::string sniff_image_type(std::span<const std::uint8_t> bytes);

std::expected<PreparedImage, ImageError> prepare_for_model(std::span<const std::uint8_t> bytes);

// `height` rows of `width` RGBA pixels (8 bits per channel, not premultiplied), each row
// starting `stride` bytes after the previous one, as a PNG file. Refuses sizes that are not
// positive, a stride shorter than a row, pixels shorter than the rows, and over kMaxPixels.
std::expected<std::vector<std::uint8_t>, ImageError> encode_png(std::span<const std::uint8_t> rgba, int width, int height,
                                                                 int stride);

}  // namespace corvanel::base::image
