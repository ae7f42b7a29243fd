// The PDF module: the engine over poppler, built as a shared object of its own and loaded by
// the core on first use (tools/pdf/pdf_module.h). Only its entry point is exported.
//
// Text and rendering go through poppler-cpp. It has no image API, so the page signals count
// images with poppler-glib's image mapping: the same poppler underneath, the file opened a
// second time by that one operation only. The mapping counts every image drawn on the page,
// those inside form objects too.
#include "tools/pdf/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler.h>  // poppler-glib

#include <climits>
#include <cmath>
#include <cstring>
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

// poppler-glib's view of the same bytes, for the image counts alone; null when it cannot open
// them (then no page counts an image).
struct GlibDocument {
  GBytes* bytes = nullptr;
  PopplerDocument* document = nullptr;
  explicit GlibDocument(const std::string& data) {
    bytes = g_bytes_new_static(data.data(), data.size());
    GError* error = nullptr;
    document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    if (error != nullptr) g_error_free(error);
  }
  ~GlibDocument() {
    if (document != nullptr) g_object_unref(document);
    g_bytes_unref(bytes);
  }
  GlibDocument(const GlibDocument&) = delete;
  GlibDocument& operator=(const GlibDocument&) = delete;

  std::uint64_t page_images(int index) const {
    if (document == nullptr) return 0;
    PopplerPage* page = poppler_document_get_page(document, index);
    if (page == nullptr) return 0;
    GList* mapping = poppler_page_get_image_mapping(page);
    const std::uint64_t count = g_list_length(mapping);
    poppler_page_free_image_mapping(mapping);
    g_object_unref(page);
    return count;
  }
};

// The page's size in points as it is drawn: its crop box, turned with the page.
std::pair<double, double> drawn_page_size(const poppler::page& page) {
  const poppler::rectf box = page.page_rect(poppler::crop_box);
  const auto orientation = page.orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
    return {box.height(), box.width()};
  }
  return {box.width(), box.height()};
}

// poppler's ARGB32 (one native 32-bit word per pixel, opaque here) as RGBA bytes.
std::vector<std::uint8_t> argb32_to_rgba(const poppler::image& image) {
  const int width = image.width();
  const int height = image.height();
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const char* rows = image.const_data();
  std::uint8_t* out = rgba.data();
  for (int y = 0; y < height; ++y) {
    const char* row = rows + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row();
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      *out++ = static_cast<std::uint8_t>(pixel >> 16);
      *out++ = static_cast<std::uint8_t>(pixel >> 8);
      *out++ = static_cast<std::uint8_t>(pixel);
      *out++ = static_cast<std::uint8_t>(pixel >> 24);
    }
  }
  return rgba;
}

class PopplerEngine final : public PdfEngine {
 public:
  std::expected<void, PdfError> check_pdf_opens(const std::filesystem::path& file) const override {
    std::lock_guard guard(mutex_);
    auto open = open_document(file);
    if (!open) return std::unexpected(std::move(open.error()));
    return {};
  }

  std::expected<PdfSignals, PdfError> pdf_page_signals(const std::filesystem::path& file) const override {
    std::lock_guard guard(mutex_);
    auto open = open_document(file);
    if (!open) return std::unexpected(std::move(open.error()));
    const int count = (*open)->document->pages();
    const GlibDocument images((*open)->bytes);
    PdfSignals signals;
    signals.page_count = static_cast<std::uint64_t>(count);
    signals.pages.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
      std::unique_ptr<poppler::page> page((*open)->document->create_page(index));
      if (!page) break;  // the pages after one that cannot be loaded get no entry
      PageSignals figures;
      figures.page = static_cast<std::uint64_t>(index) + 1;
      module_host->text_figures(page_text(*page), &figures.chars, &figures.math_density);
      figures.images = images.page_images(index);
      signals.pages.push_back(figures);
    }
    return signals;
  }

  std::expected<std::vector<RenderedPage>, PdfError> render_pdf_pages(const std::filesystem::path& file,
                                                                     const std::vector<std::uint64_t>& pages,
                                                                     double dpi) const override {
    if (!std::isfinite(dpi) || dpi <= 0) return std::unexpected(PdfError{"DPI must be a positive, finite number"});
    std::lock_guard guard(mutex_);
    auto open = open_document(file);
    if (!open) return std::unexpected(std::move(open.error()));
    const auto count = static_cast<std::uint64_t>((*open)->document->pages());
    poppler::page_renderer renderer;
    renderer.set_paper_color(0xFFFFFFFF);  // opaque white: every pixel of the result is opaque
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
    std::vector<RenderedPage> rendered;
    for (const std::uint64_t number : pages) {
      if (number == 0 || number > count) continue;
      std::unique_ptr<poppler::page> page((*open)->document->create_page(static_cast<int>(number - 1)));
      if (!page) return std::unexpected(PdfError{"page " + std::to_string(number) + " could not be loaded"});
      auto one = render_page(renderer, *page, dpi);
      if (!one) return std::unexpected(std::move(one.error()));
      one->page = number;
      rendered.push_back(std::move(*one));
    }
    return rendered;
  }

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

  // One page at exactly page_render_size's pixel size, as a PNG; `page` is left for the caller.
  static std::expected<RenderedPage, PdfError> render_page(const poppler::page_renderer& renderer,
                                                          const poppler::page& page, double dpi) {
    const auto [width, height] = drawn_page_size(page);
    auto size = module_host->render_size(width, height, dpi);
    if (!size) return std::unexpected(PdfError{std::move(size.error())});
    const double resolution = size->scale * 72.0;
    const poppler::image image = renderer.render_page(&page, resolution, resolution, 0, 0, static_cast<int>(size->width),
                                                      static_cast<int>(size->height));
    if (!image.is_valid() || image.format() != poppler::image::format_argb32 ||
        image.width() != static_cast<int>(size->width) || image.height() != static_cast<int>(size->height)) {
      return std::unexpected(PdfError{"the page could not be drawn"});
    }
    const std::vector<std::uint8_t> rgba = argb32_to_rgba(image);
    auto png = module_host->encode_png(rgba, size->width, size->height, std::size_t{size->width} * 4);
    if (!png) return std::unexpected(PdfError{"PNG encode failed: " + png.error()});
    return RenderedPage{0, std::move(*png), size->width, size->height};
  }

  // Reading order, as a reader would take it in (poppler's pdftotext default).
  static std::string page_text(const poppler::page& page) {
    const poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // poppler ends every page with line breaks and a form feed, its page separator: not the
    // page's text (an empty page would count a character).
    if (!text.empty() && text.back() == '\f') {
      text.pop_back();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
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
