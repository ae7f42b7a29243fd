#pragma once
// Pure helpers of the PDF tools and the PDF reader: page selections ("1,3,7-9", "all"), page
// texts under page headers, the triage figures of page signals, and the PNG chunk work of
// rendered pages. No files, no state; the PDF module uses the page-figure and PNG helpers
// through the host record it is lent (pdf_module.h), so it carries no copy of them.
//
//   auto pages = parse_page_spec("1,3,7-9", 10);   // {1, 3, 7, 8, 9}, or "invalid page spec part: \"x\""
//   auto text = join_page_texts(texts);            // "--- Page 1 ---\n...\n--- Page 3 ---\n..."
//   auto flagged = collect_flagged_pages(signals); // pages with images or math density >= 0.03
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::tools::pdf {

struct PageText;
struct PageSignals;

// The selected pages, ascending and without repeats, each between 1 and `page_count`.
// "all" in any ASCII case (white space around it allowed) is every page; otherwise a comma list
// of page numbers and ranges "a-b" (white space around numbers and hyphen allowed, empty parts
// skipped). Ranges are cut to the document and pages beyond it dropped without error, so the
// result may be empty. A part that is no number or range fails the whole selection with
// "invalid page spec part: " and the trimmed part in double quotes, JSON-style escaped.
std::expected<std::vector<std::uint64_t>, std::string> parse_page_spec(std::string_view spec,
                                                                       std::uint64_t page_count);

// "--- Page {n} ---\n{text}" per item, joined by "\n", in the order given; texts unchanged.
std::string join_page_texts(const std::vector<PageText>& pages);

// The sum of the records' `chars` over their number (not the page count), rounded down; 0 for none.
std::uint64_t mean_page_chars(const std::vector<PageSignals>& signals);

// Whether a page looks math- or image-heavy: an image on it, or a math density of 0.03 or more
// (a density that is no number flags nothing).
bool is_flagged_page(const PageSignals& signals);
// The `page` of every flagged record, in record order.
std::vector<std::uint64_t> collect_flagged_pages(const std::vector<PageSignals>& signals);
// The decimal texts of the first `limit` numbers (all when fewer).
std::vector<std::string> page_number_texts(std::span<const std::uint64_t> pages, std::size_t limit);

// The share of `text`'s characters that are mathematical notation (Greek, arrows, operators,
// mathematical alphanumerics, a few Latin-1 signs; never ASCII), rounded half away from zero to
// four decimal places; 0 for the empty text.
double math_density(std::string_view text);

// The pixel size of a page of `width` by `height` points drawn at `dpi`: at most 8192 pixels a
// side and 16,000,000 in all, at least 1 a side; the largest scale within the limits, found by
// bisection when the first estimate misses. Errors: "non-finite page dimensions or DPI",
// "page dimensions and DPI must be positive", "page too large to render at any scale".
struct RenderSize {
  double scale = 0;  // pixels per point
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RenderSize&) const = default;
};
std::expected<RenderSize, std::string> page_render_size(double width, double height, double dpi);

// One chunk of a PNG file: its four-byte type as a big-endian number ('IDAT' = 0x49444154) and
// a view of its data.
struct PngChunk {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> data;
};
inline constexpr std::uint32_t kPngIdat = 0x49444154;

// The data of every IDAT chunk, in order; empty without one.
std::vector<std::uint8_t> concat_idat_data(std::span<const PngChunk> chunks);

// The PNG with all its image data in one IDAT chunk (new CRC), the other chunks unchanged and
// in order, nothing after IEND. Input that is no well-formed PNG, or has at most one IDAT
// chunk, comes back unchanged. Never larger than the input.
std::vector<std::uint8_t> merge_png_idat(std::vector<std::uint8_t> png);

}  // namespace corvanel::tools::pdf
