#pragma once
// The PDF reader: one shared engine per process, used from the blocking pool (every operation
// opens the file itself, blocks and may be called from any thread). The engine over poppler
// lives in the PDF module, a shared object loaded on the first operation, not at start; when
// the module cannot be loaded every operation fails with the stub's explanation. The library
// behind it stays out of this header.
//
//   auto pdf = new_pdf_engine();                            // loads nothing yet
//   auto count = pdf->pdf_page_count(path);                // 3, or PdfError{"..."}
//   auto pages = pdf->extract_pdf_page_text(path, {1, 2});  // [{1, "..."}, {2, "..."}]
//   auto signals = pdf->pdf_page_signals(path);            // per page: chars, images, math density
//   auto images = pdf->render_pdf_pages(path, {1}, 150);   // [{1, png, 1275, 1650}]
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::tools::pdf {

// Why a PDF could not be read: a short lower-case phrase ("the file is not a readable PDF").
struct PdfError {
  std::string text;
};

// The text of one page; empty when the page has no text layer.
struct PageText {
  std::uint64_t page = 0;  // 1-based, as asked
  std::string text;        // UTF-8
  bool operator==(const PageText&) const = default;
};

// The triage figures of one page.
struct PageSignals {
  std::uint64_t page = 0;    // 1-based position in the document
  std::uint64_t chars = 0;   // Unicode characters of the page's text
  std::uint64_t images = 0;  // images drawn on the page (see pdf_page_signals)
  double math_density = 0;   // math_density of the page's text (pages.h)
  bool operator==(const PageSignals&) const = default;
};

struct PdfSignals {
  std::vector<PageSignals> pages;  // in page order; ends early at a page that cannot be loaded
  std::uint64_t page_count = 0;    // the document's, also when `pages` ends early
};

// One page drawn at a resolution: a PNG (8-bit RGBA, opaque, one IDAT chunk).
struct RenderedPage {
  std::uint64_t page = 0;  // 1-based, as asked
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class PdfEngine {
 public:
  virtual ~PdfEngine() = default;

  // The operations below have defaults for engines made for tests. They stay inline and
  // self-contained: the PDF module builds engines too, and takes nothing from the core but
  // what its host record lends it (pdf_module.h).

  // Whether the file exists, is readable and opens as a PDF without a password. The default
  // asks for the page count.
  virtual std::expected<void, PdfError> check_pdf_opens(const std::filesystem::path& file) const {
    auto count = pdf_page_count(file);
    if (!count) return std::unexpected(std::move(count.error()));
    return {};
  }
  // Every page's figures, in page order, and the page count. A page that cannot be loaded ends
  // the list without an error. The default gives none: "this PDF engine gives no page signals".
  virtual std::expected<PdfSignals, PdfError> pdf_page_signals(const std::filesystem::path&) const {
    return std::unexpected(PdfError{"this PDF engine gives no page signals"});
  }

  // The document's number of pages.
  virtual std::expected<std::uint64_t, PdfError> pdf_page_count(const std::filesystem::path& file) const = 0;
  // The text of the 1-based `pages`, in the order asked (a number twice gives two entries);
  // 0 and numbers past the last page are skipped.
  virtual std::expected<std::vector<PageText>, PdfError> extract_pdf_page_text(
      const std::filesystem::path& file, const std::vector<std::uint64_t>& pages) const = 0;
  // The 1-based `pages` drawn at `dpi` (page_render_size's pixel size, pages.h), in the order
  // asked (a number twice gives two entries); 0 and numbers past the last page are skipped.
  // Errors: "DPI must be a positive, finite number" (before the file is opened), the sizing
  // errors, "PNG encode failed: ...", and the document's; a failure keeps no page. The default
  // renders nothing: "this PDF engine cannot render pages".
  virtual std::expected<std::vector<RenderedPage>, PdfError> render_pdf_pages(const std::filesystem::path&,
                                                                             const std::vector<std::uint64_t>&,
                                                                             double) const {
    return std::unexpected(PdfError{"this PDF engine cannot render pages"});
  }
  // Why PDFs cannot be read at all (the PDF library could not be loaded), else nullopt.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
};

using PdfEnginePtr = std::shared_ptr<const PdfEngine>;

// The learner's sentence for a PDF that could not be read, with one warning logged:
// "Corvanel couldn't open PDFs on this computer." when the engine cannot read PDFs at all,
// else "Corvanel couldn't read this PDF. It may be damaged or password-protected."
std::string pdf_failure_text(const PdfEngine& engine, std::string_view file, std::string_view error);

// The process's engine. Cannot fail: the module is looked for and loaded once per process, on
// the first operation of any engine this gives; a file that poppler cannot open is an error of
// the operation on it, a module that cannot be loaded makes every operation fail (logged once).
PdfEnginePtr new_pdf_engine();

// Where the module is looked for, in order: the folders of pdf_module_dirs next to the running
// program, those that hold the file. Nothing outside the program's own install is tried: not
// the working folder, not the system's library search, and no environment variable names a
// folder (CORVANEL_PDFIUM_DIR included), since a module is code run unchecked.
std::vector<std::filesystem::path> pdf_module_attempts();

// The folders next to a program in `program_dir` (E): E/poppler, E, and with E's parent P:
// P/Frameworks, P/Resources/poppler, P/lib/corvanel/poppler (the build tree's and the installed
// layout), P/lib/Corvanel/poppler.
std::vector<std::filesystem::path> pdf_module_dirs(const std::filesystem::path& program_dir);

// Loads the first of `attempts` that is a PDF module of this build. Otherwise logs the warning
// "PDF support unavailable: the poppler PDF module could not be loaded" and answers the stub, whose reason is
// each attempt's failure joined with "; ". Searches and loads at once: the test's entry.
PdfEnginePtr load_pdf_engine(const std::vector<std::filesystem::path>& attempts);

// The engine used when the module could not be loaded: every operation fails with "PDF support
// is unavailable: the poppler PDF module could not be loaded (<cause>). Reading this PDF needs the
// bundled PDF module corvanel_pdf.so with poppler; ..." and the reason is `cause`.
PdfEnginePtr stub_pdf_engine(std::string cause);

}  // namespace corvanel::tools::pdf
