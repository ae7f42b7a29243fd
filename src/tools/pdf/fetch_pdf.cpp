// web_fetch_pdf's side of the job folder: the saved file's name, the open check and the triage
// answer.
#include "tools/pdf/pdf_tools.h"

#include "base/ids.h"
#include "platform/random.h"
#include "store/atomic.h"
#include "tools/pdf/pages.h"
#include "tools/tool_body.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <system_error>

namespace corvanel::tools::pdf {

namespace {

// Counted in bytes, which here equals characters because the stem is plain ASCII before it is cut.
constexpr std::size_t kPdfStemMaxChars = 60;
constexpr std::size_t kFlaggedPagesShown = 30;

bool is_pdf_stem_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Only a lower-case ".pdf" is taken off, as often as it repeats: "a.pdf.pdf" gives "a", but
// "a.PDF" gives "a-PDF". "my paper (v2).pdf" becomes "my-paper--v2-" and, once trimmed,
// "my-paper--v2". The result is never empty and holds only ASCII letters, digits, "_" and "-".
std::string pdf_download_stem(std::string_view last_path_segment) {
  std::string_view name = last_path_segment;
  while (name.ends_with(".pdf")) name.remove_suffix(4);
  std::string stem;
  // One "-" per character: a multi-byte character is one character, not one per byte.
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      stem += is_pdf_stem_character(name[i]) ? name[i] : '-';
      ++i;
      continue;
    }
    // The lead byte is stepped over before its continuation bytes are skipped, so the outer loop
    // advances even on a stray continuation byte in malformed text.
    stem += '-';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  // An empty name or one of nothing but replaced characters has no character left to keep and gets
  // a fixed stem.
  const std::size_t first = stem.find_first_not_of('-');
  if (first == std::string::npos) return "download";
  stem = stem.substr(first, stem.find_last_not_of('-') - first + 1);
  if (stem.size() > kPdfStemMaxChars) stem.resize(kPdfStemMaxChars);
  return stem;
}

// The four random bytes add eight hex digits, so repeated downloads of one document rarely meet
// under the same name. Slashes and dots in the segment have become "-", which keeps the joined
// path directly inside the download folder.
std::string pdf_download_name(std::string_view last_path_segment) {
  return fmt::format("{}-{}.pdf", pdf_download_stem(last_path_segment), base::hex_lower(platform::random_bytes(4)));
}

std::string flagged_pages_text(const std::vector<std::uint64_t>& flagged) {
  if (flagged.empty()) return "none";
  std::string text = fmt::format("{}", fmt::join(page_number_texts(flagged, kFlaggedPagesShown), ", "));
  // With 35 flagged pages the text lists the first 30 and ends in " (+5 more)"; exactly 30 get no
  // suffix.
  if (flagged.size() > kFlaggedPagesShown) text += fmt::format(" (+{} more)", flagged.size() - kFlaggedPagesShown);
  return text;
}

// Saves, then checks that the engine can open the file, then collects the page signals, each step
// in its own blocking task. The parameters are taken by value because a reference could dangle
// once the coroutine suspends. A file that does not open is removed again; after that check it
// stays, even when the triage fails.
boost::asio::awaitable<ToolReply> save_and_triage_pdf(PdfToolContextPtr context, std::string body,
                                                      std::string final_url, std::string last_path_segment) {
  const std::filesystem::path file = context->download_dir / pdf_download_name(last_path_segment);
  // Copies, not references: the task must not outlive what it reads. Each task is a local, not
  // a temporary inside the co_await (base/async/runtime.h).
  auto save = [context, file, body = std::move(body)]() -> std::expected<void, std::string> {
    std::error_code code;
    // The job made the folder; a folder gone is not made again here.
    if (!std::filesystem::is_directory(context->download_dir, code)) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    auto written = store::write_file_atomic(file, body);
    if (!written) return std::unexpected(written.error().reason());
    return {};
  };
  auto saved = co_await run_blocking_task(std::move(save));
  // Two layers can fail: the outer result says whether the task itself ran through, the inner one
  // whether its work succeeded. The outer must be tested before the inner is read, here and after
  // the two tasks below.
  if (!saved) co_return error_reply("could not save the PDF: " + saved.error());
  if (!*saved) co_return error_reply("could not save the PDF: " + saved->error());

  // Captures by reference, so call it only directly in this coroutine and never hand it to a task.
  // A failed removal is ignored to let the reply name the real problem.
  auto remove_saved = [&file] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  auto probe = [context, file] { return context->engine->check_pdf_opens(file); };
  auto opens = co_await run_blocking_task(std::move(probe));
  if (!opens) {
    remove_saved();
    co_return error_reply("PDF probe failed: " + opens.error());
  }
  if (!*opens) {
    remove_saved();
    co_return error_reply("the download is not a readable PDF: " + opens->error().text);
  }

  auto triage_task = [context, file] { return context->engine->pdf_page_signals(file); };
  auto signals = co_await run_blocking_task(std::move(triage_task));
  if (!signals) co_return error_reply("could not triage the PDF: " + signals.error());
  if (!*signals) co_return error_reply("could not triage the PDF: " + signals->error().text);
  const PdfSignals& triage = **signals;

  const std::string_view size_class = pdf_size_class(triage.page_count);
  const std::uint64_t mean = mean_page_chars(triage.pages);
  // The summary shortens this list, while the details carry it whole.
  const std::vector<std::uint64_t> flagged = collect_flagged_pages(triage.pages);
  const std::string shown_path = file.string();
  std::string summary = fmt::format(
      "Saved: {}\nSource: {}\nPages: {} ({})\nMean text per page: {} chars\nFlagged pages (math- or image-heavy): {}",
      shown_path, final_url, triage.page_count, size_class, mean, flagged_pages_text(flagged));
  Json details{{"path", shown_path},   {"source", final_url},      {"pages", triage.page_count},
               {"sizeClass", size_class}, {"meanTextLen", mean}, {"flaggedPages", flagged}};
  co_return text_reply(std::move(summary), std::move(details));
}

}  // namespace corvanel::tools::pdf
