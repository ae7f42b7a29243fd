/*
 * Decides which engine answers PDF operations and hands work to it. new_pdf_engine returns a light
 * forwarder whose first operation looks for module files near the program and tries them in order.
 * A module that opens receives a table of host functions and gives back its engine; when none
 * does, a stub takes its place and answers each operation with an error naming the causes. That
 * choice is made once per process and kept, failure included. pdf_failure_text asks the engine for
 * its reason to tell a missing module from an unreadable file.
 */
#include "tools/pdf/pdf_engine.h"

#include "base/image/prepare.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/folders.h"
#include "platform/shared_library.h"
#include "store/jsonio.h"
#include "tools/pdf/pdf_module.h"

#include <fmt/format.h>

#include <utility>

namespace corvanel::tools::pdf {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPdfEngineLog = "corvanel_tools::pdf";

void log_from_pdf_module(std::string_view line) { log::debug(kPdfEngineLog, "poppler: {}", line); }

std::expected<std::string, std::error_code> read_for_pdf_module(const fs::path& file, std::size_t max_bytes) {
  return store::detail::read_file(file, max_bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_for_pdf_module(std::span<const std::uint8_t> rgba,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height, std::size_t stride) {
  constexpr std::uint32_t kIntMax = 0x7FFFFFFF;
  // encode_png takes ints, so larger values would change in the casts below and are refused first.
  if (width > kIntMax || height > kIntMax || stride > kIntMax) return std::unexpected("image too large");
  auto png = base::image::encode_png(rgba, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride));
  if (!png) return std::unexpected(png.error().message);
  // The module therefore gets a PNG with its image data in a single IDAT chunk, if the encoder's
  // output is well formed.
  return merge_png_idat(std::move(*png));
}

// Both pointers are written without a check, so the module must pass valid ones.
void text_figures_for_pdf_module(std::string_view text, std::uint64_t* chars, double* density) {
  *chars = base::count_scalars(text);
  *density = math_density(text);
}

// Filled by position, so the order here must follow the fields of PdfModuleHost. Its address goes
// to the module, whose engine lives as long as the process; being a namespace-scope constant, the
// table lasts as long.
constexpr PdfModuleHost kPdfModuleHost{log_from_pdf_module, read_for_pdf_module, encode_png_for_pdf_module,
                                       page_render_size, text_figures_for_pdf_module};

// This build reads PDFs through poppler, in the module beside the program: the model is told
// that this is what is missing, and not to try again.
class StubPdfEngine final : public PdfEngine {
 public:
  explicit StubPdfEngine(std::string cause)
      : cause_(std::move(cause)),
        message_(fmt::format("PDF support is unavailable: the poppler PDF module could not be loaded ({}). Reading "
                             "this PDF needs the bundled PDF module {} with poppler; report this limitation instead "
                             "of retrying.",
                             cause_, kPdfModuleFile)) {}

  std::expected<std::uint64_t, PdfError> pdf_page_count(const fs::path&) const override {
    return std::unexpected(PdfError{message_});
  }
  std::expected<std::vector<PageText>, PdfError> extract_pdf_page_text(const fs::path&,
                                                                      const std::vector<std::uint64_t>&) const override {
    return std::unexpected(PdfError{message_});
  }
  std::expected<void, PdfError> check_pdf_opens(const fs::path&) const override {
    return std::unexpected(PdfError{message_});
  }
  std::expected<PdfSignals, PdfError> pdf_page_signals(const fs::path&) const override {
    return std::unexpected(PdfError{message_});
  }
  std::expected<std::vector<RenderedPage>, PdfError> render_pdf_pages(const fs::path&, const std::vector<std::uint64_t>&,
                                                                     double) const override {
    return std::unexpected(PdfError{message_});
  }
  // Having a value here is how pdf_failure_text recognises that no PDF can be read at all. It
  // gives the bare cause, while the operations return the full message.
  std::optional<std::string> unavailable_reason() const override { return cause_; }

 private:
  // Must stay declared before message_: members are initialised in declaration order, and message_
  // is formatted from this one.
  std::string cause_;
  std::string message_;
};

// The module's engine from one attempt, or why not.
std::expected<PdfEnginePtr, std::string> open_pdf_module(const fs::path& file) {
  auto library = platform::SharedLibrary::open(file);
  if (!library) return std::unexpected(library.error());
  auto* entry = library->function<PdfModuleEntry>(kPdfModuleEntry);
  if (entry == nullptr) return std::unexpected(fmt::format("{}: no entry point {}", file.string(), kPdfModuleEntry));
  // The module is told the interface number the program expects and answers null when it has no
  // engine for it; an older or newer module is thus reported instead of used.
  const PdfEngine* engine = entry(kPdfModuleAbi, &kPdfModuleHost);
  if (engine == nullptr) {
    return std::unexpected(fmt::format("{}: built for another version of the program (module interface {} expected)",
                                       file.string(), kPdfModuleAbi));
  }
  // The module and its engine stay for the life of the process: nothing to release.
  return PdfEnginePtr(engine, [](const PdfEngine*) {});
}

// Every operation of any engine new_pdf_engine gives goes to the process's one engine, chosen
// by the first operation.
class DeferredPdfEngine final : public PdfEngine {
 public:
  std::expected<std::uint64_t, PdfError> pdf_page_count(const fs::path& file) const override {
    return loaded().pdf_page_count(file);
  }
  std::expected<std::vector<PageText>, PdfError> extract_pdf_page_text(
      const fs::path& file, const std::vector<std::uint64_t>& pages) const override {
    return loaded().extract_pdf_page_text(file, pages);
  }
  std::expected<void, PdfError> check_pdf_opens(const fs::path& file) const override {
    return loaded().check_pdf_opens(file);
  }
  std::expected<PdfSignals, PdfError> pdf_page_signals(const fs::path& file) const override {
    return loaded().pdf_page_signals(file);
  }
  std::expected<std::vector<RenderedPage>, PdfError> render_pdf_pages(const fs::path& file,
                                                                     const std::vector<std::uint64_t>& pages,
                                                                     double dpi) const override {
    return loaded().render_pdf_pages(file, pages, dpi);
  }
  // Asking for the reason counts as an operation too: it loads the module if nothing has done so
  // yet.
  std::optional<std::string> unavailable_reason() const override { return loaded().unavailable_reason(); }

 private:
  static const PdfEngine& loaded() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait for the first. The result is never renewed, so a module put in place after a
    // failed attempt is found only after a restart.
    static const PdfEnginePtr engine = load_pdf_engine(pdf_module_attempts());
    return *engine;
  }
};

bool is_regular_file_at(const fs::path& path) {
  // The error_code form makes a path that cannot be examined count as no file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // links followed
}

}  // namespace

// The order is the order of preference, since load_pdf_engine takes the first file that opens. For
// /opt/app/bin it gives /opt/app/bin/poppler, /opt/app/bin, /opt/app/Frameworks,
// /opt/app/Resources/poppler and the two spellings under /opt/app/lib.
std::vector<fs::path> pdf_module_dirs(const fs::path& program_dir) {
  std::vector<fs::path> dirs{program_dir / "poppler", program_dir};
  // The second test is for a root folder, which has a parent path equal to itself. A bare relative
  // name such as "bin" has none and gets just the first two folders.
  if (program_dir.has_parent_path() && program_dir.parent_path() != program_dir) {
    const fs::path parent = program_dir.parent_path();
    for (const char* below : {"Frameworks", "Resources/poppler", "lib/corvanel/poppler", "lib/Corvanel/poppler"}) {
      dirs.push_back(parent / below);
    }
  }
  return dirs;
}

std::vector<fs::path> pdf_module_attempts() {
  std::vector<fs::path> attempts;
  auto program = platform::program_dir();
  // An unknown program folder is no error here: the empty list leads load_pdf_engine to the stub
  // with "no file to load".
  if (!program) return attempts;
  for (const fs::path& dir : pdf_module_dirs(*program)) {
    if (auto file = dir / kPdfModuleFile; is_regular_file_at(file)) attempts.push_back(std::move(file));
  }
  return attempts;
}

// Never returns null. A file that fails does not stop the search; its cause is kept and joined to
// the others with "; ", and is reported only if no later file opens.
PdfEnginePtr load_pdf_engine(const std::vector<fs::path>& attempts) {
  std::string cause;
  for (const fs::path& attempt : attempts) {
    auto engine = open_pdf_module(attempt);
    if (engine) return std::move(*engine);
    if (!cause.empty()) cause += "; ";
    cause += engine.error();
  }
  if (cause.empty()) cause = "no file to load";
  // Logged before the cause is moved into the stub, which would leave the string without a
  // dependable value.
  log::warn(kPdfEngineLog, "PDF support unavailable: the poppler PDF module could not be loaded cause={}", cause);
  return stub_pdf_engine(std::move(cause));
}

// The returned sentence is for the user and leaves out the technical detail, which goes to the
// log. When the engine itself is unavailable, its reason is logged in place of `error`, and the
// file is not blamed.
std::string pdf_failure_text(const PdfEngine& engine, std::string_view file, std::string_view error) {
  if (auto reason = engine.unavailable_reason()) {
    log::warn(kPdfEngineLog, "PDF support unavailable: the poppler PDF module could not be loaded file={} cause={}", file, *reason);
    return "Corvanel couldn't open PDFs on this computer.";
  }
  log::warn(kPdfEngineLog, "PDF could not be read file={} error={}", file, error);
  return "Corvanel couldn't read this PDF. It may be damaged or password-protected.";
}

PdfEnginePtr stub_pdf_engine(std::string cause) { return std::make_shared<const StubPdfEngine>(std::move(cause)); }

// Searches and loads nothing, so it is cheap at startup and a missing module shows only at the
// first operation.
PdfEnginePtr new_pdf_engine() { return std::make_shared<const DeferredPdfEngine>(); }

}  // namespace corvanel::tools::pdf
