#pragma once
// The PDF reader: one shared engine, opened once when the core starts and used from the
// blocking pool (every operation opens the file itself, blocks and may be called from any
// thread). The library behind it stays out of this header.
//
//   auto pdf = new_pdf_engine();
//   auto count = pdf->pdf_page_count(path);                // 3, or PdfError{"..."}
//   auto pages = pdf->extract_pdf_page_text(path, {1, 2});  // [{1, "..."}, {2, "..."}]
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
};

using PdfEnginePtr = std::shared_ptr<const PdfEngine>;

// The engine over poppler. Cannot fail: a file that poppler cannot open is an error of the
// operation on it.
PdfEnginePtr new_pdf_engine();

}  // namespace corvanel::tools::pdf
