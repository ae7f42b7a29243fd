#pragma once
// The boundary between the core and the PDF module, a shared object built from the poppler
// engine (tools/pdf/poppler_module.cpp) that the core loads at run time: poppler and the fifty
// libraries it brings (NSS, font and image codecs) then cost nothing until a PDF is read.
// Both sides are built from this header in one build; kPdfModuleAbi changes with anything
// that crosses the boundary (this header, PdfEngine, PdfError, PageText), so that a module
// left over from another build is refused instead of called.
#include "tools/pdf/pdf_engine.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvanel::tools::pdf {

inline constexpr std::uint32_t kPdfModuleAbi = 1;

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
};

// The module's engine (one per process, the first host given kept), or null when the module
// was built for another `abi`. The engine lives until the process ends.
extern "C" using PdfModuleEntry = const PdfEngine*(std::uint32_t abi, const PdfModuleHost* host);

}  // namespace corvanel::tools::pdf
