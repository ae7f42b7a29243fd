#pragma once
// Images made fit for a model's request: only bytes that decode, in a type every engine takes,
// within the engines' pixel and byte limits.
//
//   auto image = prepare_for_model(bytes);
//   if (image) attach(image->mime_type, image->bytes);   // else: not an image after all
//
// Stand-in until the decoding module lands: PNG, JPEG, GIF and WEBP bytes pass through as their
// signature says, everything else is refused.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace corvanel::base::image {

struct PreparedImage {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
};

struct ImageError {
  std::string message;
};

std::expected<PreparedImage, ImageError> prepare_for_model(std::span<const std::uint8_t> bytes);

}  // namespace corvanel::base::image
