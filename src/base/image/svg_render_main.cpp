// corvanel_render: one SVG document on standard input, its PNG on standard output
// (svg_render_protocol.h). A program of its own, started once per render, so that a render
// that runs away can be killed, and so that librsvg, cairo and GLib never load into the core.
#include "base/image/svg_render_protocol.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace corvanel::base::image;

int fail(std::string_view why) {
  std::string line(why);
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

bool limit(int resource, rlim_t value) {
  const rlimit bound{value, value};
  return ::setrlimit(resource, &bound) == 0;
}

// The whole of standard input, or none when it holds more than the limit.
std::optional<std::string> read_input(std::size_t max_bytes) {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return input;
    if (got < 0) {
      if (errno == EINTR) continue;
      return input;  // a broken input ends it; the parser judges what arrived
    }
    if (input.size() + static_cast<std::size_t>(got) > max_bytes) return std::nullopt;
    input.append(buffer, static_cast<std::size_t>(got));
  }
}

// A length in CSS pixels (96 per inch) when its unit fixes one; 0 (unknown) for percentages.
double absolute_pixels(const RsvgLength& length) {
  switch (length.unit) {
    case RSVG_UNIT_PX: return length.length;
    case RSVG_UNIT_IN: return length.length * 96.0;
    case RSVG_UNIT_CM: return length.length * 96.0 / 2.54;
    case RSVG_UNIT_MM: return length.length * 96.0 / 25.4;
    case RSVG_UNIT_PT: return length.length * 96.0 / 72.0;
    case RSVG_UNIT_PC: return length.length * 96.0 / 6.0;
    case RSVG_UNIT_EM: return length.length * 16.0;  // the initial font size
    case RSVG_UNIT_EX: return length.length * 8.0;
    default: return 0;
  }
}

bool usable(double side) { return std::isfinite(side) && side > 0; }

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The document's width and height attributes in pixels, else its viewBox's, else 800 wide
// and three quarters as high; scaled down to fit kMaxRenderSide, its proportions kept.
ImageSize image_size(RsvgHandle* handle) {
  gboolean has_width = FALSE;
  gboolean has_height = FALSE;
  gboolean has_viewbox = FALSE;
  RsvgLength width_attribute{};
  RsvgLength height_attribute{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width_attribute, &has_height, &height_attribute,
                                       &has_viewbox, &viewbox);
  double width = has_width ? absolute_pixels(width_attribute) : 0;
  double height = has_height ? absolute_pixels(height_attribute) : 0;
  if (!usable(width) && has_viewbox) width = viewbox.width;
  if (!usable(height) && has_viewbox) height = viewbox.height;
  if (!usable(width)) width = kFallbackRenderWidth;
  if (!usable(height)) height = std::round(width * 0.75);
  const double scale = std::min(1.0, static_cast<double>(kMaxRenderSide) / std::max(width, height));
  auto side = [scale](double value) {
    return static_cast<int>(std::clamp(std::round(value * scale), 1.0, static_cast<double>(kMaxRenderSide)));
  };
  return {side(width), side(height)};
}

bool write_all(const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(STDOUT_FILENO, data, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

void write_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  if (!write_all(data, length)) png_error(png, "standard output is closed");
}
void flush_nothing(png_structp) {}

// The surface as an 8-bit RGB PNG on standard output. Fast compression: the image is looked
// at once and thrown away, and a figure's flat colours compress well at any level.
bool write_png(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, nullptr, write_png_bytes, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Cairo's RGB24 pixel is a native-endian 32-bit word 0xXXRRGGBB: in memory B, G, R and an
  // unused byte on a little-endian machine, the unused byte first on a big-endian one.
  if constexpr (std::endian::native == std::endian::little) {
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  } else {
    png_set_filler(png, 0, PNG_FILLER_BEFORE);
  }
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string error_text(std::string_view what, GError* error) {
  std::string text(what);
  if (error != nullptr && error->message != nullptr) text += std::string(": ") + error->message;
  if (error != nullptr) g_error_free(error);
  return text;
}

std::optional<std::uint64_t> memory_limit_mb(int argc, char** argv) {
  if (argc == 1) return kDefaultRenderMemoryMb;
  if (argc != 3 || std::string_view(argv[1]) != "--memory-limit-mb") return std::nullopt;
  const std::string_view text(argv[2]);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > (1u << 20)) return std::nullopt;
  return value;
}

int render(int argc, char** argv) {
  const auto memory_mb = memory_limit_mb(argc, argv);
  if (!memory_mb) {
    fail("usage: corvanel_render [--memory-limit-mb N] < figure.svg > figure.png");
    return 2;
  }
  if (!limit(RLIMIT_AS, static_cast<rlim_t>(*memory_mb) * 1024 * 1024) || !limit(RLIMIT_CPU, kRenderCpuSeconds) ||
      !limit(RLIMIT_CORE, 0)) {
    return fail(std::string("the render limits could not be set: ") + std::strerror(errno));
  }

  auto svg = read_input(kMaxSvgBytes);
  if (!svg) return fail("the SVG is larger than " + std::to_string(kMaxSvgBytes) + " bytes");
  if (svg->empty()) return fail("the SVG is empty");

  // From memory, without a base file: librsvg then resolves no reference outside the document.
  GInputStream* stream = g_memory_input_stream_new_from_data(svg->data(), static_cast<gssize>(svg->size()), nullptr);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  g_object_unref(stream);
  if (handle == nullptr) return fail(error_text("the SVG could not be read", error));

  const ImageSize size = image_size(handle);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    return fail(std::string("no image of that size could be made: ") + cairo_status_to_string(cairo_surface_status(surface)));
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);  // figures are drawn on white, as in a browser
  cairo_paint(cr);
  const RsvgRectangle viewport{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)};
  if (!rsvg_handle_render_document(handle, cr, &viewport, &error)) {
    return fail(error_text("the SVG could not be rendered", error));
  }
  cairo_destroy(cr);
  g_object_unref(handle);

  const bool written = write_png(surface);
  cairo_surface_destroy(surface);
  if (!written) return fail("the PNG could not be written");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return render(argc, argv); }
