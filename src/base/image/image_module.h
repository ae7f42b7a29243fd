#pragma once
// The boundary between the core and the image module, a shared object built from the
// gdk-pixbuf code (base/image/pixbuf_module.cpp) that the core loads on the first image it
// decodes or encodes: GLib, gdk-pixbuf and their codecs then cost nothing at start-up, nor in a
// process that never meets an image. The core checks signatures and the bounds that need no
// decoding (prepare.cpp); the module decodes, scales and encodes. Both sides are built from
// this header in one build; kImageModuleAbi changes with anything that crosses the boundary
// (this header, the records of prepare.h), so that a module left over from another build is
// refused instead of called.
#include "base/image/prepare.h"

#include <string_view>

namespace corvanel::base::image {

inline constexpr std::uint32_t kImageModuleAbi = 1;

// The module's file name, looked for in the folders of image_module_attempts.
inline constexpr std::string_view kImageModuleFile = "corvanel_image.so";

// The module's one exported symbol, of type ImageModuleEntry.
inline constexpr const char* kImageModuleEntry = "corvanel_image_module";

struct ImageModule {
  // prepare_for_model once the core's checks passed: `mime_type` is the signature's type.
  std::expected<PreparedImage, ImageError> (*prepare_decoded)(std::span<const std::uint8_t> bytes,
                                                              std::string_view mime_type);
  // encode_png once the core checked the sizes against the pixels.
  std::expected<std::vector<std::uint8_t>, ImageError> (*encode_rgba_png)(std::span<const std::uint8_t> rgba, int width,
                                                                           int height, int stride);
};

// The module's functions (they live as long as the process), or null when the module was
// built for another `abi`.
extern "C" using ImageModuleEntry = const ImageModule*(std::uint32_t abi);

}  // namespace corvanel::base::image
