// The PDF module: the engine over poppler, built as a shared object of its own and loaded by
// the core on first use (tools/pdf/pdf_module.h). Only its entry point is exported.
#include "tools/pdf/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace corvanel::tools::pdf {
namespace {

const PdfModuleHost* module_host = nullptr;  // set once, before the engine is handed out

// poppler's own complaints about damaged files go to the debug log, not to standard error.
void log_poppler_message(const std::string& message, void*) { module_host->log_debug(message); }

// poppler reads the bytes in place: they live as long as the document.
struct OpenDocument {
  std::string bytes;
  std::unique_ptr<poppler::document> document;
};

class PopplerEngine final : public PdfEngine {
 public:
  std::expected<std::uint64_t, PdfError> pdf_page_count(const std::filesystem::path& file) const override {
    std::lock_guard guard(mutex_);
    auto open = open_document(file);
    if (!open) return std::unexpected(std::move(open.error()));
    return static_cast<std::uint64_t>((*open)->document->pages());
  }

  std::expected<std::vector<PageText>, PdfError> extract_pdf_page_text(
      const std::filesystem::path& file, const std::vector<std::uint64_t>& pages) const override {
    std::lock_guard guard(mutex_);
    auto open = open_document(file);
    if (!open) return std::unexpected(std::move(open.error()));
    const auto count = static_cast<std::uint64_t>((*open)->document->pages());
    std::vector<PageText> texts;
    for (const std::uint64_t number : pages) {
      if (number == 0 || number > count) continue;
      std::unique_ptr<poppler::page> page((*open)->document->create_page(static_cast<int>(number - 1)));
      if (!page) return std::unexpected(PdfError{"page " + std::to_string(number) + " could not be loaded"});
      texts.push_back({number, page_text(*page)});
    }
    return texts;
  }

 private:
  static std::expected<std::unique_ptr<OpenDocument>, PdfError> open_document(const std::filesystem::path& file) {
    auto bytes = module_host->read_file(file, INT_MAX);
    if (!bytes) return std::unexpected(PdfError{"could not read the file: " + bytes.error().message()});
    auto open = std::make_unique<OpenDocument>(OpenDocument{std::move(*bytes), nullptr});
    open->document.reset(
        poppler::document::load_from_raw_data(open->bytes.data(), static_cast<int>(open->bytes.size())));
    if (!open->document) return std::unexpected(PdfError{"the file is not a readable PDF"});
    if (open->document->is_locked()) return std::unexpected(PdfError{"the PDF is password-protected"});
    return open;
  }

  // Reading order, as a reader would take it in (poppler's pdftotext default).
  static std::string page_text(const poppler::page& page) {
    const poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  // poppler keeps process-wide caches (fonts, character maps) that are not safe to fill from
  // two threads at once: one document is read at a time, process-wide (the one engine).
  mutable std::mutex mutex_;
};

}  // namespace
}  // namespace corvanel::tools::pdf

extern "C" __attribute__((visibility("default"))) const corvanel::tools::pdf::PdfEngine* corvanel_pdf_module(
    std::uint32_t abi, const corvanel::tools::pdf::PdfModuleHost* host) {
  using namespace corvanel::tools::pdf;
  if (abi != kPdfModuleAbi || host == nullptr) return nullptr;
  static const PopplerEngine* engine = [host] {
    module_host = host;
    poppler::set_debug_error_function(log_poppler_message, nullptr);
    return new PopplerEngine();  // kept for the life of the process, as the module is
  }();
  return engine;
}

// The entry point has the type the core looks it up by.
[[maybe_unused]] static constexpr corvanel::tools::pdf::PdfModuleEntry* kPopplerModuleEntryType = &corvanel_pdf_module;
