#pragma once
// A research job's PDF tools: `web_fetch_pdf` (a PDF from a public address saved in the job's
// download folder, with its triage), `pdf_info` (page signals for triage), `pdf_extract` (the
// text of chosen pages) and `pdf_search` (lines matching a phrase), over the PDFs saved there.
// The tools share one context per job; every path the model gives passes check_download_path,
// and all PDF work runs on the blocking pool.
//
//   auto context = new_pdf_tool_context(job_folder, state.pdf);
//   register_tool(tools, new_web_fetch_pdf_tool(context));
//   register_tool(tools, new_pdf_info_tool(context));
//   register_tool(tools, new_pdf_extract_tool(context));
//   register_tool(tools, new_pdf_search_tool(context));
//
// Answers are cut at 40,000 characters, at a page or hit boundary, with a note that says what
// was left out and how to ask for it: a 500-page document must not become megabytes of reply
// that every later request of the job carries.
#include "tools/pdf/pdf_engine.h"
#include "tools/registry.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvanel::tools::pdf {

// One per research job, shared by its PDF tools; read-only.
struct PdfToolContext {
  std::filesystem::path download_dir;  // the job's own folder; the tools never create or remove it
  PdfEnginePtr engine;
  bool allow_loopback = false;  // for web_fetch_pdf's guard; always false in the product
};
using PdfToolContextPtr = std::shared_ptr<const PdfToolContext>;

PdfToolContextPtr new_pdf_tool_context(std::filesystem::path download_dir, PdfEnginePtr engine);

// Fetches only through the URL guard (tools/web/guard.h): public http(s) addresses, every
// redirect checked again, at most 25 MiB.
ToolHandle new_web_fetch_pdf_tool(PdfToolContextPtr context);
ToolHandle new_pdf_info_tool(PdfToolContextPtr context);
ToolHandle new_pdf_extract_tool(PdfToolContextPtr context);
ToolHandle new_pdf_search_tool(PdfToolContextPtr context);

// The most characters of a PDF tool's answer before its notes.
inline constexpr std::size_t kPdfAnswerMaxChars = 40'000;

// The path a tool may open: `path` (relative to the folder, or absolute; "\" separates names
// too) must stay inside `folder` both as written (lexically) and once links are resolved.
// Errors: "path must stay inside this job's download dir", "file not found: {path}". The empty
// path is the folder itself.
std::expected<std::filesystem::path, std::string> check_download_path(const std::filesystem::path& folder,
                                                                      std::string_view path);
// `path` built again from its components alone: "." dropped, ".." removing the component before
// it (never climbing above the root or the start), one root separator. The disk is not asked.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// "short" (at most 10 pages), "medium" (11 to 40) or "long".
std::string_view pdf_size_class(std::uint64_t page_count);

// Every line of the page texts in which the query matches (case-insensitive; `literal` escapes
// it), one block per hit: "Page {p}, line {n}:" and the window of `context` lines around it,
// the hit marked ">>> ", the others indented four spaces; blocks joined by an empty line.
// "no matches found" without a hit; "invalid regex: ..." when the expression cannot be built.
// Blocks past kPdfAnswerMaxChars characters are left out, with a note counting them.
std::expected<std::string, std::string> search_pdf_pages(const std::vector<PageText>& pages, std::string_view query,
                                                         bool literal, std::uint64_t context);

// web_fetch_pdf's naming and answer. The stem of a saved PDF from the last segment of the final
// URL's path (encoded form): trailing ".pdf" removed (repeatedly), every character but ASCII
// letters, digits, "_" and "-" made "-", "-" trimmed from both ends, "download" when nothing is
// left, at most 60 characters.
std::string pdf_download_stem(std::string_view last_path_segment);
// "{stem}-{8 random lower-case hex digits}.pdf".
std::string pdf_download_name(std::string_view last_path_segment);
// The first 30 flagged pages joined with ", ", " (+{more} more)" past 30, "none" without any.
std::string flagged_pages_text(const std::vector<std::uint64_t>& flagged);
// Saves `body` in the job's folder, proves the engine opens it (else removes it) and triages it:
// the summary "Saved: ...", "Source: ...", "Pages: ...", "Mean text per page: ...", "Flagged
// pages (math- or image-heavy): ..." with its details. Engine work on the blocking pool.
boost::asio::awaitable<ToolReply> save_and_triage_pdf(PdfToolContextPtr context, std::string body,
                                                      std::string final_url, std::string last_path_segment);

// search_pdf_pages a page at a time, so that a long document's text need not be held at once.
class PdfPageSearch {
 public:
  static std::expected<PdfPageSearch, std::string> create(std::string_view query, bool literal,
                                                          std::uint64_t context);
  PdfPageSearch(PdfPageSearch&&) noexcept;
  ~PdfPageSearch();
  void add_page(const PageText& page);
  // The matching lines so far, shown or left out.
  std::size_t hits() const { return hits_; }
  std::string finish() &&;

 private:
  PdfPageSearch(std::unique_ptr<re2::RE2> expression, std::uint64_t context);
  std::unique_ptr<re2::RE2> expression_;
  std::uint64_t context_ = 0;
  std::string text_;
  std::size_t chars_ = 0;
  std::size_t shown_ = 0;
  std::size_t hits_ = 0;
  bool first_cut_ = false;
  std::optional<std::uint64_t> first_left_out_page_;
};

// The bodies the tools run on the blocking pool, after reading their arguments.
ToolReply pdf_info_reply(const PdfToolContext& context, std::string_view path);
ToolReply pdf_extract_reply(const PdfToolContext& context, std::string_view path, std::string_view pages);
ToolReply pdf_search_reply(const PdfToolContext& context, std::string_view path, std::string_view query,
                           std::uint64_t context_lines);

// The input schemas, a fresh value on each call.
Json web_fetch_pdf_input_schema();
Json pdf_info_input_schema();
Json pdf_extract_input_schema();
Json pdf_search_input_schema();

}  // namespace corvanel::tools::pdf
