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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

class PdfEngine {
 public:
  virtual ~PdfEngine() = default;

  // The document's number of pages.
  virtual std::expected<std::uint64_t, PdfError> pdf_page_count(const std::filesystem::path& file) const = 0;
  // The text of the 1-based `pages`, in the order asked (a number twice gives two entries);
  // 0 and numbers past the last page are skipped.
  virtual std::expected<std::vector<PageText>, PdfError> extract_pdf_page_text(
      const std::filesystem::path& file, const std::vector<std::uint64_t>& pages) const = 0;
  // Why PDFs cannot be read at all (the PDF library could not be loaded), else nullopt.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
};

using PdfEnginePtr = std::shared_ptr<const PdfEngine>;

// The process's engine. Cannot fail: the module is looked for and loaded once per process, on
// the first operation of any engine this gives; a file that poppler cannot open is an error of
// the operation on it, a module that cannot be loaded makes every operation fail (logged once).
PdfEnginePtr new_pdf_engine();

// Where the module is looked for, in order: the folder named by CORVANEL_PDFIUM_DIR, the
// folders of pdf_module_dirs next to the running program, then the module's file name in the
// working folder and alone (the system's library search). Folders without the file give no
// attempt.
std::vector<std::filesystem::path> pdf_module_attempts();

// The folders next to a program in `program_dir` (E): E/pdfium, E, and with E's parent P:
// P/Frameworks, P/Resources/pdfium, P/lib/corvanel/pdfium (the build tree's and the installed
// layout), P/lib/Corvanel/pdfium.
std::vector<std::filesystem::path> pdf_module_dirs(const std::filesystem::path& program_dir);

// Loads the first of `attempts` that is a PDF module of this build. Otherwise logs the warning
// "PDF support unavailable: pdfium could not be loaded" and answers the stub, whose reason is
// each attempt's failure joined with "; ". Searches and loads at once: the test's entry.
PdfEnginePtr load_pdf_engine(const std::vector<std::filesystem::path>& attempts);

// The engine used when the module could not be loaded: every operation fails with "PDF support
// is unavailable: the pdfium library could not be loaded (<cause>). ..." and the reason is `cause`.
PdfEnginePtr stub_pdf_engine(std::string cause);

}  // namespace corvanel::tools::pdf
