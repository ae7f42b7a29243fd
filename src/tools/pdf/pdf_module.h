#pragma once
// The boundary between the core and the PDF module, a shared object built from the poppler
// engine (tools/pdf/poppler_module.cpp) that the core loads at run time: poppler and the fifty
// libraries it brings (NSS, font and image codecs) then cost nothing until a PDF is read.
// Both sides are built from this header in one build; kPdfModuleAbi changes with anything
// that crosses the boundary (this header, PdfEngine and its records, RenderSize), so that a module
// left over from another build is refused instead of called.
#include "tools/pdf/pages.h"
#include "tools/pdf/pdf_engine.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>
#include <system_error>

namespace corvanel::tools::pdf {

inline constexpr std::uint32_t kPdfModuleAbi = 2;

// The module's file name, looked for in the folders of pdf_module_attempts.
inline constexpr std::string_view kPdfModuleFile = "corvanel_pdf.so";

// The module's one exported symbol, of type PdfModuleEntry.
inline constexpr const char* kPdfModuleEntry = "corvanel_pdf_module";

// What the core lends the module, so that the module carries no copy of the core's libraries
// (and of their state, such as the log's configuration). Lives as long as the process.
struct PdfModuleHost {
  // A line of poppler's own complaints, for the debug log.
  void (*log_debug)(std::string_view line);
  // The whole of a regular file of at most `max_bytes` bytes, or the system's error.
  std::expected<std::string, std::error_code> (*read_file)(const std::filesystem::path& file, std::size_t max_bytes);
  // `height` rows of `width` RGBA pixels, `stride` bytes apart, as a PNG with one IDAT chunk,
  // or the encoder's description of its failure.
  std::expected<std::vector<std::uint8_t>, std::string> (*encode_png)(std::span<const std::uint8_t> rgba,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      std::size_t stride);
  // page_render_size (pages.h).
  std::expected<RenderSize, std::string> (*render_size)(double width, double height, double dpi);
  // The page figures of a page's UTF-8 text: its characters and math_density (pages.h).
  void (*text_figures)(std::string_view text, std::uint64_t* chars, double* math_density);
};

// The module's engine (one per process, the first host given kept), or null when the module
// was built for another `abi`. The engine lives until the process ends.
extern "C" using PdfModuleEntry = const PdfEngine*(std::uint32_t abi, const PdfModuleHost* host);

}  // namespace corvanel::tools::pdf
