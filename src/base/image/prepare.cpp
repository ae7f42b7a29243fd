#include "base/image/prepare.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace corvanel::base::image {

namespace {

bool stand_in_starts_with(std::span<const std::uint8_t> bytes, std::string_view head, std::size_t at = 0) {
  if (bytes.size() < at + head.size()) return false;
  return std::equal(head.begin(), head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<std::string> stand_in_type(std::span<const std::uint8_t> bytes) {
  if (stand_in_starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (stand_in_starts_with(bytes, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (stand_in_starts_with(bytes, "GIF87a") || stand_in_starts_with(bytes, "GIF89a")) return "image/gif";
  if (stand_in_starts_with(bytes, "RIFF") && stand_in_starts_with(bytes, "WEBP", 8)) return "image/webp";
  return std::nullopt;
}

}  // namespace

std::expected<PreparedImage, ImageError> prepare_for_model(std::span<const std::uint8_t> bytes) {
  auto type = stand_in_type(bytes);
  if (!type) return std::unexpected(ImageError{"not an image type the models take"});
  return PreparedImage{std::move(*type), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0, 0};
}

}  // namespace corvanel::base::image
