#pragma once
// The PDF reader's four tools (pdf_info, pdf_extract, pdf_search, pdf_render) over one learner
// PDF, answered by the reader itself: no registry, no schema check. Arguments are read
// leniently (a value of the wrong type counts as absent: `context` 2.5 is the default 3).
// The tools keep the pages the model has looked at (consulted: extracted, rendered or shown
// as a search hit; read: extracted or rendered) and the rendered images that go to the model
// after the step's tool results.
//
//   PdfReaderTools tools({file, "att_1/notes.pdf", page_count, pdf});
//   PdfToolAnswer answer = co_await tools.call("pdf_extract", Json{{"pages", "2-3"}});
//   auto images = tools.take_pending_images();
//
// Every PDF operation runs on the blocking pool, one at a time, and is given at most
// kPdfCallTimeout: the PDF library cannot be interrupted, so a call that overruns is
// answered at once and its work finishes unobserved.
#include "base/async/clock.h"
#include "base/json.h"
#include "tools/pdf/pdf_engine.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::subagents {

// The most a single PDF operation is waited for, as long as a tool of the job loop is.
inline constexpr std::chrono::seconds kPdfCallTimeout{30};

// Output bounds of the tools.
inline constexpr std::size_t kPdfExtractMaxChars = 24'000;
inline constexpr std::size_t kPdfSearchMaxBlocks = 40;
inline constexpr std::size_t kPdfInfoMaxPages = 100;
inline constexpr std::size_t kPdfRenderMaxPages = 6;
inline constexpr double kPdfRenderDefaultDpi = 150;
inline constexpr double kPdfRenderMinDpi = 72;
inline constexpr double kPdfRenderMaxDpi = 300;

// The document the reader works on.
struct PdfReaderDocument {
  std::filesystem::path file;  // the confined path every operation opens
  std::string input_path;      // as the dispatch gave it, shown to the model
  std::uint64_t page_count = 0;
  corvanel::tools::pdf::PdfEnginePtr engine;
};

struct PdfToolAnswer {
  std::string text;
  bool is_error = false;
};

// A rendered page waiting to be shown to the model.
struct PendingImage {
  std::uint64_t page = 0;
  std::string media_type;  // "image/png"; "image/jpeg" when the page had to be shrunk
  std::string data_base64;
};

// What a piece of PDF work gives back: nothing (its results go where it was told to put
// them), or an error text for the model or the job's failure.
using PdfWork = std::function<std::expected<void, std::string>()>;

// Runs `work` on the blocking pool and waits at most `limit` for it. Errors: the work's own,
// "background task failed: " and the exception's text when it threw, and `timeout_text` when
// the limit passed first. `work` may outlive the call (it is not interrupted): it must own, or
// share, whatever it touches.
boost::asio::awaitable<std::expected<void, std::string>> run_pdf_work(PdfWork work, std::string timeout_text,
                                                                      const base::Clock& clock = base::real_clock(),
                                                                      base::Clock::duration limit = kPdfCallTimeout);

class PdfReaderTools {
 public:
  explicit PdfReaderTools(PdfReaderDocument document, const base::Clock& clock = base::real_clock());

  // One call by the name the model gave; a name outside the four answers "Unknown tool: {name}.".
  boost::asio::awaitable<PdfToolAnswer> call(const std::string& name, const Json& arguments);

  const std::set<std::uint64_t>& consulted_pages() const { return consulted_; }
  const std::set<std::uint64_t>& read_pages() const { return read_; }

  // What the step's pdf_render calls left for the model, in call order; emptied by the call.
  std::vector<PendingImage> take_pending_images();
  std::vector<std::string> take_pending_notes();

 private:
  boost::asio::awaitable<PdfToolAnswer> info();
  boost::asio::awaitable<PdfToolAnswer> extract(const Json& arguments);
  boost::asio::awaitable<PdfToolAnswer> search(const Json& arguments);
  boost::asio::awaitable<PdfToolAnswer> render(const Json& arguments);

  PdfReaderDocument document_;
  const base::Clock* clock_;
  std::set<std::uint64_t> consulted_;
  std::set<std::uint64_t> read_;
  std::vector<PendingImage> pending_images_;
  std::vector<std::string> pending_notes_;
};

// The pdf_info answer for `signals`: the overview line, then one line per page for the first
// kPdfInfoMaxPages records and a line counting the rest.
std::string pdf_info_text(std::string_view input_path, const corvanel::tools::pdf::PdfSignals& signals);

}  // namespace corvanel::agents::subagents
