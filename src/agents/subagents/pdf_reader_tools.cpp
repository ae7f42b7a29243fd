// The PDF reader's tools: lenient argument reading, the bounded PDF work on the blocking pool,
// the capped answers and the page sets the consult rule looks at.
#include "agents/text/record_helpers.h"
#include "agents/subagents/pdf_reader_tools.h"

#include "agents/turn/run_tool_call.h"
#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/image/prepare.h"
#include "base/unicode.h"
#include "tools/pdf/pages.h"
#include "tools/pdf/pdf_tools.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace corvanel::agents::subagents {

namespace asio = boost::asio;
using corvanel::tools::pdf::PageText;
using corvanel::tools::pdf::PdfSignals;

namespace {

using WorkResult = std::expected<void, std::string>;

// Pages read per engine call: extraction stops soon after its cap instead of reading a whole
// long document, and a search never holds a long document's whole text.
constexpr std::size_t kExtractBatchPages = 8;
constexpr std::uint64_t kSearchBatchPages = 32;

constexpr std::string_view kExtractCapNote =
    "\n[output capped at 24,000 characters \u2014 narrow the page spec to read further]";

// The work's own task: run on the blocking pool, its outcome sent to whoever still waits.
asio::awaitable<void> pdf_work_task(PdfWork work, base::Sender<WorkResult> result) {
  WorkResult outcome;
  try {
    outcome = co_await base::run_long_blocking(std::move(work));
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (base::is_abort(error)) throw;  // the runtime is going away: nobody waits
    outcome = std::unexpected("background task failed: " + base::describe_exception(error));
  }
  (void)co_await result.send(std::move(outcome));
}

bool true_argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return false;
  auto found = arguments.find(key);
  return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

// A JSON integer of zero or more; fractions (2.5), negatives and other types give `fallback`.
std::uint64_t count_argument(const Json& arguments, std::string_view key, std::uint64_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto found = arguments.find(key);
  if (found == arguments.end()) return fallback;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return fallback;
}

double dpi_argument(const Json& arguments) {
  double dpi = kPdfRenderDefaultDpi;
  if (arguments.is_object()) {
    auto found = arguments.find("dpi");
    if (found != arguments.end() && found->is_number()) dpi = found->get<double>();
  }
  return std::clamp(dpi, kPdfRenderMinDpi, kPdfRenderMaxDpi);
}

std::string timeout_text(std::string_view tool) {
  return turn::tool_timeout_text(tool, std::chrono::duration_cast<std::chrono::milliseconds>(kPdfCallTimeout));
}

// The page number of a search hit block ("Page 12, line 3:..."), none for anything else.
std::optional<std::uint64_t> block_page(std::string_view block) {
  constexpr std::string_view kPrefix = "Page ";
  if (!block.starts_with(kPrefix)) return std::nullopt;
  block.remove_prefix(kPrefix.size());
  const std::size_t comma = block.find(',');
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  std::uint64_t page = 0;
  for (char c : block.substr(0, comma)) {
    if (c < '0' || c > '9') return std::nullopt;
    page = page * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return page;
}

std::vector<std::string_view> split_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) {
      blocks.push_back(text.substr(start));
      return blocks;
    }
    blocks.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

// What an extraction put in its answer.
struct ExtractedText {
  std::string text;
  std::vector<std::uint64_t> shown;  // pages whose header lies within the cap
  bool capped = false;
};

struct SearchOutcome {
  std::string text;
  std::size_t hits = 0;
};

}  // namespace

asio::awaitable<WorkResult> run_pdf_work(PdfWork work, std::string timeout_text, const base::Clock& clock,
                                         base::Clock::duration limit) {
  auto [sender, receiver] = base::channel<WorkResult>(1);
  auto ex = co_await asio::this_coro::executor;
  base::spawn(ex, pdf_work_task(std::move(work), std::move(sender)), "pdf reader work");
  auto received = co_await base::with_timeout(receiver.receive(), limit, clock);
  if (!received) co_return std::unexpected(std::move(timeout_text));
  if (!*received) co_return std::unexpected(std::string("background task failed: the task ended without a result"));
  co_return std::move(**received);
}

std::string pdf_info_text(std::string_view input_path, const PdfSignals& signals) {
  std::string text = fmt::format("{} \u2014 {} pages ({}), mean text length {} chars.\n", input_path,
                                 signals.page_count, corvanel::tools::pdf::pdf_size_class(signals.page_count),
                                 corvanel::tools::pdf::mean_page_chars(signals.pages));
  const std::size_t listed = std::min(signals.pages.size(), kPdfInfoMaxPages);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& page = signals.pages[i];
    text += fmt::format("page {}: {} chars, {} images, math {:.2f}\n", page.page, page.chars, page.images,
                        page.math_density);
  }
  if (signals.pages.size() > kPdfInfoMaxPages) {
    text += fmt::format("\u2026 and {} more pages (search to locate content)\n", signals.pages.size() - kPdfInfoMaxPages);
  }
  return text;
}

PdfReaderTools::PdfReaderTools(PdfReaderDocument document, const base::Clock& clock)
    : document_(std::move(document)), clock_(&clock) {}

asio::awaitable<PdfToolAnswer> PdfReaderTools::call(const std::string& name, const Json& arguments) {
  if (name == "pdf_info") co_return co_await info();
  if (name == "pdf_extract") co_return co_await extract(arguments);
  if (name == "pdf_search") co_return co_await search(arguments);
  if (name == "pdf_render") co_return co_await render(arguments);
  co_return PdfToolAnswer{"Unknown tool: " + name + ".", true};
}

std::vector<PendingImage> PdfReaderTools::take_pending_images() { return std::exchange(pending_images_, {}); }
std::vector<std::string> PdfReaderTools::take_pending_notes() { return std::exchange(pending_notes_, {}); }

asio::awaitable<PdfToolAnswer> PdfReaderTools::info() {
  auto signals = std::make_shared<PdfSignals>();
  PdfWork work = [engine = document_.engine, file = document_.file, signals]() -> WorkResult {
    auto got = engine->pdf_page_signals(file);
    if (!got) return std::unexpected(std::move(got.error().text));
    *signals = std::move(*got);
    return {};
  };
  auto done = co_await run_pdf_work(std::move(work), timeout_text("pdf_info"), *clock_);
  if (!done) co_return PdfToolAnswer{std::move(done.error()), true};
  co_return PdfToolAnswer{pdf_info_text(document_.input_path, *signals), false};
}

asio::awaitable<PdfToolAnswer> PdfReaderTools::extract(const Json& arguments) {
  auto selection = corvanel::tools::pdf::parse_page_spec(text::string_member(arguments, "pages"), document_.page_count);
  if (!selection) co_return PdfToolAnswer{std::move(selection.error()), true};

  auto out = std::make_shared<ExtractedText>();
  PdfWork work = [engine = document_.engine, file = document_.file, pages = std::move(*selection),
                  out]() -> WorkResult {
    std::size_t chars = 0;
    for (std::size_t start = 0; start < pages.size() && !out->capped; start += kExtractBatchPages) {
      const std::size_t end = std::min(pages.size(), start + kExtractBatchPages);
      auto texts = engine->extract_pdf_page_text(file, {pages.begin() + static_cast<std::ptrdiff_t>(start),
                                                        pages.begin() + static_cast<std::ptrdiff_t>(end)});
      if (!texts) return std::unexpected(std::move(texts.error().text));
      for (const PageText& page : *texts) {
        const std::size_t separator = out->shown.empty() ? 0 : 1;
        // A page whose header would start past the cap is cut away whole.
        if (chars + separator >= kPdfExtractMaxChars) {
          out->capped = true;
          break;
        }
        if (separator) out->text += '\n';
        std::string piece = corvanel::tools::pdf::join_page_texts({page});
        chars += separator + base::count_scalars(piece);
        out->text += piece;
        out->shown.push_back(page.page);
        if (chars > kPdfExtractMaxChars) {
          out->capped = true;
          break;
        }
      }
    }
    if (out->capped) {
      out->text = std::string(base::truncate_scalars(out->text, kPdfExtractMaxChars));
      out->text += kExtractCapNote;
    }
    return {};
  };
  auto done = co_await run_pdf_work(std::move(work), timeout_text("pdf_extract"), *clock_);
  if (!done) co_return PdfToolAnswer{std::move(done.error()), true};
  for (std::uint64_t page : out->shown) {
    consulted_.insert(page);
    read_.insert(page);
  }
  co_return PdfToolAnswer{std::move(out->text), false};
}

asio::awaitable<PdfToolAnswer> PdfReaderTools::search(const Json& arguments) {
  auto out = std::make_shared<SearchOutcome>();
  PdfWork work = [engine = document_.engine, file = document_.file, count = document_.page_count,
                  query = text::string_member(arguments, "query"), literal = true_argument(arguments, "literal"),
                  context = count_argument(arguments, "context", 3), out]() -> WorkResult {
    auto search = corvanel::tools::pdf::PdfPageSearch::create(query, literal, context);
    if (!search) return std::unexpected(std::move(search.error()));
    for (std::uint64_t first = 1; first <= count; first += kSearchBatchPages) {
      std::vector<std::uint64_t> batch;
      for (std::uint64_t page = first; page <= count && page - first < kSearchBatchPages; ++page) batch.push_back(page);
      auto texts = engine->extract_pdf_page_text(file, batch);
      if (!texts) return std::unexpected(std::move(texts.error().text));
      for (const PageText& page : *texts) search->add_page(page);
    }
    out->hits = search->hits();
    out->text = std::move(*search).finish();
    return {};
  };
  auto done = co_await run_pdf_work(std::move(work), timeout_text("pdf_search"), *clock_);
  if (!done) co_return PdfToolAnswer{std::move(done.error()), true};
  if (out->hits == 0) co_return PdfToolAnswer{"no matches found", false};

  std::vector<std::string_view> blocks = split_blocks(out->text);
  std::string text;
  if (blocks.size() > kPdfSearchMaxBlocks) {
    blocks.resize(kPdfSearchMaxBlocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) text += "\n\n";
      text += blocks[i];
    }
    text += fmt::format("\n\n[{} more hits not shown \u2014 narrow the query]", out->hits - kPdfSearchMaxBlocks);
  } else {
    text = out->text;
  }
  for (std::string_view block : blocks) {
    if (auto page = block_page(block)) consulted_.insert(*page);
  }
  co_return PdfToolAnswer{std::move(text), false};
}

asio::awaitable<PdfToolAnswer> PdfReaderTools::render(const Json& arguments) {
  auto selection = corvanel::tools::pdf::parse_page_spec(text::string_member(arguments, "pages"), document_.page_count);
  if (!selection) co_return PdfToolAnswer{std::move(selection.error()), true};
  const double dpi = dpi_argument(arguments);
  std::vector<std::uint64_t> pages = std::move(*selection);
  std::string suffix;
  if (pages.size() > kPdfRenderMaxPages) {
    suffix = fmt::format(" (only the first {} of {} requested pages were rendered \u2014 max {} per call)",
                         kPdfRenderMaxPages, pages.size(), kPdfRenderMaxPages);
    pages.resize(kPdfRenderMaxPages);
  }

  auto images = std::make_shared<std::vector<PendingImage>>();
  if (!pages.empty()) {
    PdfWork work = [engine = document_.engine, file = document_.file, pages, dpi, images]() -> WorkResult {
      auto rendered = engine->render_pdf_pages(file, pages, dpi);
      if (!rendered) return std::unexpected(std::move(rendered.error().text));
      for (const auto& page : *rendered) {
        if (std::ranges::any_of(*images, [&](const PendingImage& image) { return image.page == page.page; })) continue;
        // Within the engines' image limits (bytes and side), or shrunk to them: an image they
        // refuse would fail every later request of the job.
        auto fitted = base::image::prepare_for_model(page.png);
        if (!fitted) continue;  // reported as not rendered
        const std::string_view bytes(reinterpret_cast<const char*>(fitted->bytes.data()), fitted->bytes.size());
        images->push_back(PendingImage{page.page, std::move(fitted->mime_type), base::encode_base64(bytes)});
      }
      return {};
    };
    auto done = co_await run_pdf_work(std::move(work), timeout_text("pdf_render"), *clock_);
    if (!done) co_return PdfToolAnswer{std::move(done.error()), true};
  }

  for (std::uint64_t page : pages) {
    const bool drawn = std::ranges::any_of(*images, [&](const PendingImage& image) { return image.page == page; });
    if (!drawn) pending_notes_.push_back(fmt::format("page {} could not be rendered and was omitted", page));
  }
  for (PendingImage& image : *images) {
    consulted_.insert(image.page);
    read_.insert(image.page);
    pending_images_.push_back(std::move(image));
  }
  co_return PdfToolAnswer{fmt::format("Rendered {} page(s){} \u2014 the images follow, labeled by page number.",
                                      images->size(), suffix),
                          false};
}

}  // namespace corvanel::agents::subagents
