// The research job's PDF reading tools: pdf_info, pdf_extract and pdf_search, with the path
// check they share and the capped layout of their answers.
#include "tools/pdf/pdf_tools.h"

#include "base/unicode.h"
#include "tools/pdf/pages.h"
#include "tools/tool_body.h"
#include "tools/tool_schema.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <system_error>

namespace corvanel::tools::pdf {

namespace stdfs = std::filesystem;

namespace {

namespace asio = boost::asio;

// One answer for both refusals in check_download_path: the path leaves the folder as written, or
// it leaves it through a link.
constexpr std::string_view kOutsideDownloadDir = "path must stay inside this job's download dir";
// Pages read per engine call while pdf_extract fills its answer: the reading stops soon after
// the cap instead of reading a whole long document.
constexpr std::size_t kExtractBatchPages = 8;

// Whether `inner` is `outer` or below it, component by component.
bool path_is_within(const stdfs::path& inner, const stdfs::path& outer) {
  // A string prefix would not do: "/jobs/10/a.pdf" starts with "/jobs/1", but the component "10"
  // differs from "1" and is refused. Equal paths count as within, so the folder itself passes.
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // a trailing separator
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

// "1-3,7,9-10": ascending page numbers as ranges.
std::string pdf_page_ranges_text(std::span<const std::uint64_t> pages) {
  std::string text;
  for (std::size_t i = 0; i < pages.size();) {
    // `j` runs to the last page of an unbroken run starting at `i`: 1,2,3,7 gives "1-3" and then
    // "7". A repeated number is no successor, so it starts a new entry. The note of
    // capped_page_texts offers this text as a `pages` value, so it has to stay in the form
    // pdf_extract accepts.
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += j == i ? std::to_string(pages[i]) : fmt::format("{}-{}", pages[i], pages[j]);
    i = j + 1;
  }
  return text;
}

// A missing key, a value of another type and arguments that are no object all give the fallback
// instead of an error, so the caller cannot tell them apart.
std::string pdf_string_argument(const Json& arguments, std::string_view key, std::string_view fallback) {
  if (!arguments.is_object()) return std::string(fallback);
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// A JSON integer of zero or more; anything else (fractions, exponents, negatives) is the default.
std::uint64_t pdf_count_argument(const Json& arguments, std::string_view key, std::uint64_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(key);
  if (it == arguments.end()) return fallback;
  // Taken first so that values above the signed 64-bit maximum survive. The next test is for a
  // non-negative number that happens to be stored as signed; -1 and 2.5 pass neither and give the
  // fallback.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

// Shared by the three input schemas below, so that the tools describe their path in the same
// words.
Json pdf_path_property() {
  return Json{{"type", "string"}, {"description", "The local path returned by web_fetch_pdf."}};
}

// The page texts of `selection` under their headers, read a few pages at a time until the
// answer is full; the note names the pages left out.
ToolReply capped_page_texts(const PdfEngine& engine, const stdfs::path& file, const std::vector<std::uint64_t>& selection) {
  std::string text;
  std::size_t chars = 0;
  // `shown` counts the entries of `selection` already in the answer. Since they are taken in
  // order, it is also the index of the first one left out.
  std::size_t shown = 0;
  std::optional<std::uint64_t> cut_page;
  // A batch that went in whole leaves `shown` equal to the new `start`; a smaller value means the
  // cap stopped it, and no further batch is read. With 20 pages and room for 10, the second batch
  // ends with shown = 10 and start = 16, so the loop stops and the note begins at index 10.
  for (std::size_t start = 0; start < selection.size() && !cut_page && shown == start;) {
    const std::size_t end = std::min(selection.size(), start + kExtractBatchPages);
    auto texts = engine.extract_pdf_page_text(file, {selection.begin() + static_cast<std::ptrdiff_t>(start),
                                                     selection.begin() + static_cast<std::ptrdiff_t>(end)});
    if (!texts) return error_reply(std::move(texts.error().text));
    for (PageText& page : *texts) {
      const std::string piece = join_page_texts({page});
      // Counted in Unicode scalars, not bytes, plus one for the newline that joins this piece to
      // the text before it.
      const std::size_t piece_chars = base::count_scalars(piece) + (shown > 0 ? 1 : 0);
      if (chars + piece_chars > kPdfAnswerMaxChars) {
        if (shown == 0) {  // one page longer than the whole answer: its start
          text = base::truncate_scalars(piece, kPdfAnswerMaxChars);
          cut_page = page.page;
          // The cut page counts as shown, so that the note lists only the pages after it as left
          // out; the cut itself gets a note of its own through `cut_page`.
          shown = 1;
        }
        // Leaves only the inner loop. The outer one then ends through `cut_page` or through
        // `shown` falling short of `start`.
        break;
      }
      if (shown > 0) text += '\n';
      text += piece;
      chars += piece_chars;
      ++shown;
    }
    start = end;
  }
  std::vector<std::string> left_out;
  if (cut_page) left_out.push_back(fmt::format("page {} was cut short", *cut_page));
  // The offset is clamped because subspan past the end is undefined behaviour.
  const std::span<const std::uint64_t> rest = std::span(selection).subspan(std::min(shown, selection.size()));
  if (!rest.empty()) {
    const std::string ranges = pdf_page_ranges_text(rest);
    const bool one = rest.size() == 1;
    left_out.push_back(fmt::format("{} {} {} left out; ask for {} with pages \"{}\"", one ? "page" : "pages", ranges,
                                   one ? "was" : "were", one ? "it" : "them", ranges));
  }
  if (!left_out.empty()) {
    // The note comes on top of the limit: kPdfAnswerMaxChars bounds the page texts alone.
    text += fmt::format("\n[truncated: {}-character limit reached; {}]", kPdfAnswerMaxChars,
                        fmt::join(left_out, "; "));
  }
  return text_reply(std::move(text));
}

class PdfInfoTool final : public AgentTool {
 public:
  explicit PdfInfoTool(PdfToolContextPtr context) : context_(std::move(context)) {}
  std::string name() const override { return "pdf_info"; }
  std::string description() const override {
    return "Per-page signals for a downloaded PDF: text length, image count and math density per page, plus page "
           "count, size class and mean text length. Use it to decide which pages to extract.";
  }
  Json input_schema() const override { return pdf_info_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    // The body owns copies of the context pointer and the path, so it needs neither this tool
    // object nor `arguments` while it runs.
    auto body = [context = context_, path = pdf_string_argument(arguments, "path", "")] {
      return pdf_info_reply(*context, path);
    };
    co_return co_await run_tool_body("pdf_info", std::move(body));
  }

 private:
  PdfToolContextPtr context_;
};

class PdfExtractTool final : public AgentTool {
 public:
  explicit PdfExtractTool(PdfToolContextPtr context) : context_(std::move(context)) {}
  std::string name() const override { return "pdf_extract"; }
  std::string description() const override {
    return "Extract the text of chosen pages from a downloaded PDF. `pages` takes `all`, a single page, a range like "
           "`2-5`, or a comma list like `1,3,7-9`. Each page's text is headed by its page number.";
  }
  Json input_schema() const override { return pdf_extract_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    // A call without `pages` reads the whole document, as far as the cap allows. The "all" here
    // and the default named in pdf_extract_input_schema must change together.
    auto body = [context = context_, path = pdf_string_argument(arguments, "path", ""),
                 pages = pdf_string_argument(arguments, "pages", "all")] {
      return pdf_extract_reply(*context, path, pages);
    };
    co_return co_await run_tool_body("pdf_extract", std::move(body));
  }

 private:
  PdfToolContextPtr context_;
};

class PdfSearchTool final : public AgentTool {
 public:
  explicit PdfSearchTool(PdfToolContextPtr context) : context_(std::move(context)) {}
  std::string name() const override { return "pdf_search"; }
  std::string description() const override {
    return "Search a downloaded PDF's text for a phrase (literal, case-insensitive). Hits come back with page and "
           "line numbers plus surrounding context lines.";
  }
  Json input_schema() const override { return pdf_search_input_schema(); }
  asio::awaitable<ToolReply> call(Json arguments, base::CancelSignal) const override {
    // The 3 is also promised in the description in pdf_search_input_schema; change both together.
    // A negative or fractional `context` becomes 3 too and is not refused.
    auto body = [context = context_, path = pdf_string_argument(arguments, "path", ""),
                 query = pdf_string_argument(arguments, "query", ""),
                 lines = pdf_count_argument(arguments, "context", 3)] {
      return pdf_search_reply(*context, path, query, lines);
    };
    co_return co_await run_tool_body("pdf_search", std::move(body));
  }

 private:
  PdfToolContextPtr context_;
};

}  // namespace

PdfToolContextPtr new_pdf_tool_context(stdfs::path download_dir, PdfEnginePtr engine) {
  // The last value is allow_loopback: contexts made here cannot turn it on, and the context is
  // const once shared.
  return std::make_shared<const PdfToolContext>(PdfToolContext{std::move(download_dir), std::move(engine), false});
}

ToolHandle new_pdf_info_tool(PdfToolContextPtr context) { return std::make_shared<const PdfInfoTool>(std::move(context)); }
ToolHandle new_pdf_extract_tool(PdfToolContextPtr context) {
  return std::make_shared<const PdfExtractTool>(std::move(context));
}
ToolHandle new_pdf_search_tool(PdfToolContextPtr context) {
  return std::make_shared<const PdfSearchTool>(std::move(context));
}

// Works on the components in order and only ever removes what it has itself added, so "a/../../b"
// becomes "b" and "/../a" becomes "/a".
stdfs::path normalize_path_lexically(const stdfs::path& path) {
  stdfs::path out;
  for (const stdfs::path& part : path) {
    // Empty components come from a trailing separator. Skipping them first also matters for the
    // next test: on POSIX the root name is empty and would otherwise match them.
    if (part.empty() || part == ".") continue;
    if (part == path.root_name()) {
      out /= part;
    } else if (part == path.root_directory()) {
      out /= stdfs::path(part.native().substr(0, 1));  // one separator
    } else if (part == "..") {
      // Without a relative part there is nothing to remove, and the ".." is dropped; the root
      // itself is never taken away.
      if (out.has_relative_path()) out = out.parent_path();
    } else {
      out /= part;
    }
  }
  return out;
}

std::expected<stdfs::path, std::string> check_download_path(const stdfs::path& folder, std::string_view path) {
  // "\" separates names too, so that "..\x.pdf" is the parent's file here as on Windows.
  std::string written(path);
  // As a result, a file whose real name contains a backslash cannot be reached through this check.
  std::ranges::replace(written, '\\', '/');
  const stdfs::path given(written);
  // An absolute path is taken as it stands and has to pass the same test. With the folder /jobs/7,
  // "../8/x.pdf" becomes /jobs/8/x.pdf and is refused below.
  const stdfs::path candidate = normalize_path_lexically(given.is_absolute() ? given : folder / given);
  const stdfs::path root = normalize_path_lexically(folder);
  // Done before the disk is asked, so a path that leaves the folder as written gets the same
  // answer whether or not the file exists.
  if (!path_is_within(candidate, root)) return std::unexpected(std::string(kOutsideDownloadDir));
  std::error_code code;
  // canonical resolves links and needs the target to exist. Every failure, a folder that may not
  // be read included, is reported as "file not found", with the path as the caller wrote it.
  const stdfs::path real_candidate = stdfs::canonical(candidate, code);
  if (code) return std::unexpected(fmt::format("file not found: {}", path));
  // The folder is resolved too: when it is itself reached through a link, the resolved file would
  // never lie below the unresolved folder.
  const stdfs::path real_root = stdfs::canonical(root, code);
  if (code) return std::unexpected(fmt::format("file not found: {}", path));
  // A link inside the folder that leads out of it.
  if (!path_is_within(real_candidate, real_root)) return std::unexpected(std::string(kOutsideDownloadDir));
  // The resolved path goes back, so callers open the location that was compared and not the link
  // that led there.
  return real_candidate;
}

// Both bounds are inclusive: 10 pages are "short" and 40 are "medium". A document of 0 pages is
// "short".
std::string_view pdf_size_class(std::uint64_t page_count) {
  if (page_count <= 10) return "short";
  if (page_count <= 40) return "medium";
  return "long";
}

std::expected<std::string, std::string> search_pdf_pages(const std::vector<PageText>& pages, std::string_view query,
                                                         bool literal, std::uint64_t context) {
  RE2::Options options;
  // A bad expression is returned to the caller as an error, so RE2 need not log it as well.
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  // Quoting makes a query such as "f(x)" match those characters themselves. An empty query matches
  // every line.
  const RE2 expression(literal ? RE2::QuoteMeta(query) : std::string(query), options);
  if (!expression.ok()) return std::unexpected("invalid regex: " + expression.error());

  std::string text;
  std::size_t chars = 0;
  std::size_t shown = 0;
  std::size_t hits = 0;
  bool first_cut = false;
  std::optional<std::uint64_t> first_left_out_page;
  // Views into the current page's text, valid for that page's turn only; the vector is kept across
  // pages to reuse its storage.
  std::vector<std::string_view> lines;
  for (const PageText& page : pages) {
    lines.clear();
    const std::string_view all = page.text;
    // A final newline adds no empty line, while empty lines in between are kept and numbered:
    // "a\n\nb\n" gives "a", "" and "b". A carriage return is dropped only in front of a newline.
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      std::string_view line = all.substr(start, end - start);
      if (end < all.size() && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      start = end + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each line is matched on its own, so a phrase broken across two lines is not found.
      if (!RE2::PartialMatch(lines[i], expression)) continue;
      ++hits;
      // After the first block left out, shorter ones that would still fit are not added either.
      // The blocks shown are thus always the first hits, and "the rest from page" in the note
      // holds.
      if (first_left_out_page) continue;  // full: only counted
      std::string block = fmt::format("Page {}, line {}:", page.page, i + 1);
      // Compared before subtracting, since the unsigned difference would wrap: a hit at index 1
      // with a context of 3 starts at 0.
      const std::size_t from = i >= context ? i - context : 0;
      const std::size_t to = std::min<std::uint64_t>(i + context, lines.size() - 1);
      for (std::size_t j = from; j <= to; ++j) {
        block += '\n';
        block += j == i ? ">>> " : "    ";
        block += lines[j];
      }
      // The 2 stands for the two newlines that put an empty line between blocks.
      const std::size_t block_chars = base::count_scalars(block) + (shown > 0 ? 2 : 0);
      if (chars + block_chars > kPdfAnswerMaxChars) {
        if (shown == 0) {  // one block longer than the whole answer: its start
          text = base::truncate_scalars(block, kPdfAnswerMaxChars);
          first_cut = true;
          shown = 1;
          // Marks the answer as full, so that the next hit exceeds the limit and sets
          // `first_left_out_page`.
          chars = kPdfAnswerMaxChars;
          continue;
        }
        first_left_out_page = page.page;
        continue;
      }
      if (shown > 0) text += "\n\n";
      text += block;
      chars += block_chars;
      ++shown;
    }
  }
  if (hits == 0) return "no matches found";
  std::vector<std::string> left_out;
  if (first_cut) left_out.push_back("the first hit's lines were cut short");
  if (shown < hits) {
    // Every hit either raises `shown` or finds or sets `first_left_out_page`, so the page is known
    // whenever fewer are shown than found, and the 0 is never printed.
    left_out.push_back(fmt::format("{} of {} hits shown, the rest from page {} on; search for a longer phrase or "
                                   "extract those pages",
                                   shown, hits, first_left_out_page.value_or(0)));
  }
  if (!left_out.empty()) {
    text += fmt::format("\n[truncated: {}-character limit reached; {}]", kPdfAnswerMaxChars, fmt::join(left_out, "; "));
  }
  return text;
}

ToolReply pdf_info_reply(const PdfToolContext& context, std::string_view path) {
  auto file = check_download_path(context.download_dir, path);
  if (!file) return error_reply(std::move(file.error()));
  auto signals = context.engine->pdf_page_signals(*file);
  if (!signals) return error_reply(std::move(signals.error().text));

  const std::string_view size_class = pdf_size_class(signals->page_count);
  const std::uint64_t mean = mean_page_chars(signals->pages);
  std::string text = fmt::format("Pages: {} ({})\nMean text per page: {} chars\nPer-page signals:",
                                 signals->page_count, size_class, mean);
  // The limit covers the page lines alone; the three header lines are not counted against it.
  const std::size_t header_chars = text.size();
  std::size_t shown = 0;
  for (const PageSignals& page : signals->pages) {
    const std::string line = fmt::format("\n  page {}: {} chars, {} images, math {:.4f}{}", page.page, page.chars,
                                         page.images, page.math_density, is_flagged_page(page) ? " [flagged]" : "");
    if (text.size() - header_chars + line.size() > kPdfAnswerMaxChars) break;  // ASCII: bytes are characters
    text += line;
    ++shown;
  }
  const std::vector<std::uint64_t> flagged = collect_flagged_pages(signals->pages);
  if (shown < signals->pages.size()) {
    // `shown` is the index of the first line left out. The range is taken from the list and not
    // from the page count, because the list may end early at a page that could not be loaded.
    const std::uint64_t first = signals->pages[shown].page;
    const std::uint64_t last = signals->pages.back().page;
    std::vector<std::uint64_t> flagged_rest;
    std::ranges::copy_if(flagged, std::back_inserter(flagged_rest), [&](std::uint64_t page) { return page >= first; });
    // At most 30 of the flagged pages left out are named; with 42 of them the note ends in "(+12
    // more)".
    const auto listed = page_number_texts(flagged_rest, 30);
    text += fmt::format("\n[truncated: {}-character limit reached; the signals of pages {}-{} were left out; flagged "
                        "among them: {}{}]",
                        kPdfAnswerMaxChars, first, last, listed.empty() ? "none" : fmt::format("{}", fmt::join(listed, ", ")),
                        flagged_rest.size() > listed.size() ? fmt::format(" (+{} more)", flagged_rest.size() - listed.size())
                                                            : "");
  }
  // The details carry every flagged page, also when the text above was truncated.
  Json details{{"pages", signals->page_count},
               {"sizeClass", size_class},
               {"meanTextLen", mean},
               {"flaggedPages", flagged}};
  return text_reply(std::move(text), std::move(details));
}

ToolReply pdf_extract_reply(const PdfToolContext& context, std::string_view path, std::string_view pages) {
  auto file = check_download_path(context.download_dir, path);
  if (!file) return error_reply(std::move(file.error()));
  // The page count alone: no need for every page's signals.
  auto count = context.engine->pdf_page_count(*file);
  if (!count) return error_reply(std::move(count.error().text));
  auto selection = parse_page_spec(pages, *count);
  if (!selection) return error_reply(std::move(selection.error()));
  // A selection that parses but holds no page is an ordinary answer, not an error.
  if (selection->empty()) return text_reply("no pages selected");
  return capped_page_texts(*context.engine, *file, *selection);
}

ToolReply pdf_search_reply(const PdfToolContext& context, std::string_view path, std::string_view query,
                           std::uint64_t context_lines) {
  auto file = check_download_path(context.download_dir, path);
  if (!file) return error_reply(std::move(file.error()));
  auto count = context.engine->pdf_page_count(*file);
  if (!count) return error_reply(std::move(count.error().text));
  // Numbers the pages from 1, as the engine expects: a count of 3 gives 1, 2, 3. Unlike
  // pdf_extract, the search reads all pages in one call, because hits past the limit still have to
  // be counted.
  std::vector<std::uint64_t> every_page(*count);
  for (std::uint64_t i = 0; i < *count; ++i) every_page[i] = i + 1;
  auto texts = context.engine->extract_pdf_page_text(*file, every_page);
  if (!texts) return error_reply(std::move(texts.error().text));
  // The query is always taken literally here; regular expressions are open only to direct callers
  // of search_pdf_pages.
  auto found = search_pdf_pages(*texts, query, true, context_lines);
  if (!found) return error_reply(std::move(found.error()));
  return text_reply(std::move(*found));
}

Json pdf_info_input_schema() { return tool_schema_object({{"path", pdf_path_property(), true}}); }

Json pdf_extract_input_schema() {
  return tool_schema_object({
      {"path", pdf_path_property(), true},
      {"pages", Json{{"type", "string"}, {"description", "Page selection (default `all`)."}}, false},
  });
}

// The defaults are only described here, not applied: PdfSearchTool::call fills them in when it
// reads the arguments.
Json pdf_search_input_schema() {
  return tool_schema_object({
      {"path", pdf_path_property(), true},
      {"query", Json{{"type", "string"}, {"description", "The text to look for."}}, true},
      {"context",
       Json{{"type", "integer"}, {"minimum", 0}, {"description", "Context lines around each hit (default 3)."}},
       false},
  });
}

}  // namespace corvanel::tools::pdf
