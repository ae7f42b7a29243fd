// The image module: decoding, scaling and encoding through gdk-pixbuf, a shared object that
// the core loads on first use (base/image/image_module.h). GLib and gdk-pixbuf stay in this
// file: their macros and names reach no other translation unit.
#include "base/image/image_module.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace corvanel::base::image {
namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

constexpr std::size_t kImageWriteChunk = 64 * 1024;
constexpr int kJpegQuality = 85;
// Each shrink step keeps at most this share of the side, and at least half of it.
constexpr double kImageShrinkMargin = 0.95;
constexpr int kMaxShrinkSteps = 12;

ImageError image_error(ImageErrorKind kind, std::string message) { return ImageError{kind, std::move(message)}; }

std::string glib_text(const GError* error, std::string_view fallback) {
  if (error != nullptr && error->message != nullptr) return error->message;
  return std::string(fallback);
}

// gdk-pixbuf's loader name for a media type.
std::string_view loader_name(std::string_view mime_type) {
  if (mime_type == "image/jpeg") return "jpeg";
  if (mime_type == "image/png") return "png";
  if (mime_type == "image/gif") return "gif";
  if (mime_type == "image/webp") return "webp";
  return "bmp";
}

// The long side brought to kMaxLongSide, aspect kept, neither side below one pixel.
std::pair<int, int> fitted_size(int width, int height) {
  const int long_side = std::max(width, height);
  if (long_side <= kMaxLongSide) return {width, height};
  const double scale = static_cast<double>(kMaxLongSide) / long_side;
  return {std::max(1, static_cast<int>(std::lround(width * scale))), std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// What the header said, the decision taken on it before any pixel is decoded, and which rows
// of a picture decoded at its own size the loader has filled (a cut file leaves the last ones
// empty, and most loaders say nothing of it).
struct HeaderCheck {
  int width = 0;
  int height = 0;
  bool seen = false;
  bool refused = false;
  bool scaled = false;
  std::vector<bool> rows_filled;
};

void on_area_updated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  auto* check = static_cast<HeaderCheck*>(data);
  const int rows = static_cast<int>(check->rows_filled.size());
  for (int row = std::max(y, 0); row < std::min(y + height, rows); ++row) check->rows_filled[static_cast<std::size_t>(row)] = true;
}

bool every_row_filled(const HeaderCheck& check) {
  return std::ranges::all_of(check.rows_filled, [](bool filled) { return filled; });
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<HeaderCheck*>(data);
  check->seen = true;
  check->width = width;
  check->height = height;
  const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
  if (width <= 0 || height <= 0 || pixels > kMaxPixels) {
    // A size of zero makes the loaders stop before they allocate the pixels.
    check->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  // Decoding at the target size: JPEG scales while decoding, the others scale once decoded.
  const auto [target_width, target_height] = fitted_size(width, height);
  if (target_width != width || target_height != height) {
    check->scaled = true;
    gdk_pixbuf_loader_set_size(loader, target_width, target_height);
  } else {
    check->rows_filled.assign(static_cast<std::size_t>(height), false);
  }
}

std::string pixel_count_text(const HeaderCheck& check) {
  return std::to_string(check.width) + "x" + std::to_string(check.height);
}

struct Decoded {
  PixbufPtr pixbuf;
  int width = 0;  // as the header said
  int height = 0;
};

std::expected<Decoded, ImageError> decode_at_target(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  GError* raw_error = nullptr;
  const std::string type(loader_name(mime_type));
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type(type.c_str(), &raw_error));
  ErrorPtr error(raw_error);
  if (!loader) return std::unexpected(image_error(ImageErrorKind::undecodable, "no decoder for " + std::string(mime_type) + ": " + glib_text(error.get(), "unknown")));

  HeaderCheck check;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &check);
  bool written = true;
  for (std::size_t at = 0; at < bytes.size() && written && !check.refused; at += kImageWriteChunk) {
    const std::size_t length = std::min(kImageWriteChunk, bytes.size() - at);
    raw_error = nullptr;
    written = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, length, &raw_error) != FALSE;
    if (!written) error.reset(raw_error);
  }
  raw_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &raw_error) != FALSE;
  ErrorPtr close_error(raw_error);
  if (check.refused) {
    return std::unexpected(image_error(ImageErrorKind::too_large, "image too large: " + pixel_count_text(check) +
                                                                      " pixels (at most 100 megapixels)"));
  }
  if (!written) return std::unexpected(image_error(ImageErrorKind::undecodable, "image does not decode: " + glib_text(error.get(), "unknown")));
  if (!closed) return std::unexpected(image_error(ImageErrorKind::undecodable, "image does not decode: " + glib_text(close_error.get(), "unknown")));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr || !check.seen) return std::unexpected(image_error(ImageErrorKind::undecodable, "image does not decode: no pixels"));
  // A picture that passes unchanged must be whole. (One decoded at a smaller size is written
  // anew, so what is attached decodes either way.)
  if (!check.scaled && !every_row_filled(check)) {
    return std::unexpected(image_error(ImageErrorKind::undecodable, "image does not decode: the data ends before the last row"));
  }
  // The loader keeps its own reference; ours outlives it.
  return Decoded{PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf))), check.width, check.height};
}

bool has_transparent_pixel(GdkPixbuf* pixbuf) {
  if (!gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) return false;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (row[x * 4 + 3] != 255) return true;
    }
  }
  return false;
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_pixbuf(GdkPixbuf* pixbuf, bool png) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* raw_error = nullptr;
  const std::string quality = std::to_string(kJpegQuality);
  const gboolean saved = png ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &raw_error, nullptr)
                             : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &raw_error, "quality", quality.c_str(), nullptr);
  ErrorPtr error(raw_error);
  std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, &g_free);
  if (!saved) return std::unexpected(image_error(ImageErrorKind::encode_failed, "image could not be encoded: " + glib_text(error.get(), "unknown")));
  const auto* first = reinterpret_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(first, first + size);
}

// Encodes, then shrinks the picture until the file fits kMaxModelBytes. The smaller copy
// replaces the larger one, so only one decoded picture is held between steps.
std::expected<PreparedImage, ImageError> encode_to_fit(PixbufPtr pixbuf, bool png) {
  for (int step = 0;; ++step) {
    auto encoded = encode_pixbuf(pixbuf.get(), png);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    if (encoded->size() <= kMaxModelBytes) {
      return PreparedImage{png ? "image/png" : "image/jpeg", std::move(*encoded), width, height};
    }
    if (step == kMaxShrinkSteps || (width == 1 && height == 1)) {
      return std::unexpected(image_error(ImageErrorKind::encode_failed, "image could not be made small enough"));
    }
    // Encoded size goes roughly with the pixel count, so each side with its square root.
    const double ratio = static_cast<double>(kMaxModelBytes) / static_cast<double>(encoded->size());
    const double scale = std::clamp(std::sqrt(ratio) * kImageShrinkMargin, 0.5, kImageShrinkMargin);
    const int next_width = std::max(1, static_cast<int>(width * scale));
    const int next_height = std::max(1, static_cast<int>(height * scale));
    encoded->clear();
    encoded->shrink_to_fit();
    PixbufPtr smaller(gdk_pixbuf_scale_simple(pixbuf.get(), next_width, next_height, GDK_INTERP_BILINEAR));
    if (!smaller) return std::unexpected(image_error(ImageErrorKind::encode_failed, "image could not be scaled"));
    pixbuf = std::move(smaller);
  }
}

std::expected<PreparedImage, ImageError> prepare_decoded(std::span<const std::uint8_t> bytes, std::string_view mime_type) {
  auto decoded = decode_at_target(bytes, mime_type);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  const bool bmp = mime_type == "image/bmp";
  const bool oversized = std::max(decoded->width, decoded->height) > kMaxLongSide || bytes.size() > kMaxModelBytes;
  if (!bmp && !oversized) {
    return PreparedImage{std::string(mime_type), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), decoded->width, decoded->height};
  }
  // A BMP within limits keeps every pixel as PNG; a larger image is a photo more often than not.
  const bool png = (bmp && !oversized) || has_transparent_pixel(decoded->pixbuf.get());
  return encode_to_fit(std::move(decoded->pixbuf), png);
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_rgba_png(std::span<const std::uint8_t> rgba, int width, int height,
                                                                      int stride) {
  // gdk-pixbuf only reads the pixels to save them; its API has no const form.
  PixbufPtr pixbuf(gdk_pixbuf_new_from_data(const_cast<guchar*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, width, height, stride,
                                            nullptr, nullptr));
  if (!pixbuf) return std::unexpected(image_error(ImageErrorKind::encode_failed, "image could not be wrapped"));
  return encode_pixbuf(pixbuf.get(), true);
}

constexpr ImageModule kPixbufImageModule{prepare_decoded, encode_rgba_png};

}  // namespace
}  // namespace corvanel::base::image

extern "C" __attribute__((visibility("default"))) const corvanel::base::image::ImageModule* corvanel_image_module(
    std::uint32_t abi) {
  return abi == corvanel::base::image::kImageModuleAbi ? &corvanel::base::image::kPixbufImageModule : nullptr;
}
