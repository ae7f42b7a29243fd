/*
 * Tests the pure functions behind the PDF page tools, with no PDF engine running. They follow a
 * request from choosing pages, through joining their texts and flagging pages heavy in images or
 * mathematics, to the pixel size of a rendered page and the clean-up of its PNG. Most tests are
 * tables of input and expected result. The PNG tests build and take apart chunks with small
 * helpers of their own, so that the merging code is not checked by itself.
 */
#include "tools/pdf/pages.h"

#include "base/image/prepare.h"
#include "tools/pdf/pdf_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvanel::tools::pdf {
namespace {

using Pages = std::vector<std::uint64_t>;

// One row of the table: the spec, the number of pages in the document, and either the chosen pages
// or the error text.
struct PageSpecCase {
  std::string spec;
  std::uint64_t count;
  std::expected<Pages, std::string> expected;
};

TEST(PageSpec, SelectionsAndTheirErrors) {
  // The part is passed already quoted and escaped, as the message shows it; the last row has a
  // quote, a backslash and a tab to prove the escaping.
  const auto bad = [](std::string part) { return std::unexpected("invalid page spec part: " + part); };
  // The result is ascending and without duplicates, whatever the order in the spec. Ranges are cut
  // to the document, so "8-100" of 10 pages gives 8, 9, 10 and "0-3" gives 1, 2, 3. Pages outside
  // it and reversed ranges choose nothing and are no error. Empty parts are skipped, but one
  // malformed part refuses the whole spec. "all" works only on its own. The largest 64-bit number
  // still parses; one more is an error.
  const std::vector<PageSpecCase> cases = {
      {"all", 10, Pages{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"  ALL \t", 3, Pages{1, 2, 3}},
      {"aLl", 0, Pages{}},
      {"3", 10, Pages{3}},
      {"1,3,7-9", 10, Pages{1, 3, 7, 8, 9}},
      {"2,2,1-2", 10, Pages{1, 2}},
      {"3,1-2,2", 10, Pages{1, 2, 3}},
      {"8-100", 10, Pages{8, 9, 10}},
      {"0-3", 10, Pages{1, 2, 3}},
      {"0-2", 5, Pages{1, 2}},
      {"4-9", 5, Pages{4, 5}},
      {"+4", 10, Pages{4}},
      {"1,,3,", 10, Pages{1, 3}},
      {" 2 - 4 ", 10, Pages{2, 3, 4}},
      {"9-7", 10, Pages{}},
      {"7-9", 5, Pages{}},
      {"0", 10, Pages{}},
      {"11", 10, Pages{}},
      {"", 10, Pages{}},
      {"  ", 10, Pages{}},
      {"00000000000000000002", 5, Pages{2}},
      {"18446744073709551615", 5, Pages{}},
      {"3-", 10, bad("\"3-\"")},
      {"-2", 10, bad("\"-2\"")},
      {"1,,2x", 10, bad("\"2x\"")},
      {"1, x ,3", 10, bad("\"x\"")},
      {"2-5-7", 10, bad("\"2-5-7\"")},
      {"all, 3", 10, bad("\"all\"")},
      {"++2", 10, bad("\"++2\"")},
      {"+", 10, bad("\"+\"")},
      {"1 2", 10, bad("\"1 2\"")},
      {"2.5", 10, bad("\"2.5\"")},
      {"18446744073709551616", 10, bad("\"18446744073709551616\"")},
      {"a\"b\\c\td", 10, bad("\"a\\\"b\\\\c\\td\"")},
  };
  for (const PageSpecCase& c : cases) {
    EXPECT_EQ(parse_page_spec(c.spec, c.count), c.expected) << "spec: " << c.spec;
  }
}

TEST(PageTexts, EachPageUnderItsHeader) {
  // The line feed stands between pages only, so nothing follows the last text.
  EXPECT_EQ(join_page_texts({{2, "a"}, {5, "b"}}), "--- Page 2 ---\na\n--- Page 5 ---\nb");
  // A text ending with a line feed leaves an empty line before the next header.
  EXPECT_EQ(join_page_texts({{1, "x\n"}, {1, ""}}), "--- Page 1 ---\nx\n\n--- Page 1 ---\n");
  EXPECT_EQ(join_page_texts({}), "");
}

PageSignals signals_of(std::uint64_t page, std::uint64_t chars, std::uint64_t images, double math) {
  return {page, chars, images, math};
}

TEST(PageFigures, MeanTextFlaggedPagesAndTheirTexts) {
  EXPECT_EQ(mean_page_chars({signals_of(1, 10, 0, 0), signals_of(2, 11, 0, 0), signals_of(3, 12, 0, 0)}), 11u);
  // The mean is an integer division: 3 / 2 gives 1.
  EXPECT_EQ(mean_page_chars({signals_of(1, 1, 0, 0), signals_of(2, 2, 0, 0)}), 1u);
  // No pages gives 0 instead of a division by zero.
  EXPECT_EQ(mean_page_chars({}), 0u);

  // A page is flagged for any image or for a density of at least 0.03. Page 1 sits exactly on that
  // limit and page 3 just below it; page 2 has the same density as page 3 but also an image. NaN
  // on page 4 must not flag it.
  const std::vector<PageSignals> signals = {
      signals_of(1, 100, 0, 0.03),  signals_of(2, 100, 1, 0.029), signals_of(3, 100, 0, 0.029),
      signals_of(4, 100, 0, std::numeric_limits<double>::quiet_NaN()), signals_of(5, 0, 3, 0),
  };
  EXPECT_EQ(collect_flagged_pages(signals), (Pages{1, 2, 5}));
  EXPECT_EQ(collect_flagged_pages({}), Pages{});

  Pages many;
  for (std::uint64_t page = 1; page <= 45; ++page) many.push_back(page * 10);
  // Only the first 30 of the 45 numbers are turned into text, so the last is 30 * 10 = 300.
  const auto texts = page_number_texts(many, 30);
  ASSERT_EQ(texts.size(), 30u);
  EXPECT_EQ(texts.front(), "10");
  EXPECT_EQ(texts.back(), "300");
  // The given order is kept; nothing is sorted here.
  EXPECT_EQ(page_number_texts(Pages{3, 1, 2}, 30), (std::vector<std::string>{"3", "1", "2"}));
}

TEST(MathDensity, ShareOfMathematicalCharacters) {
  // The share is taken over all characters, spaces included, and rounded to four decimals: "x ∈ ℝ"
  // has 2 of 5, so 0.4, and "f′ ± x²" has 3 of 7, so 0.4286. Characters are counted, not bytes, or
  // the single four-byte letter could not give 1.
  const std::vector<std::pair<std::string, double>> cases = {
      {"x ∈ ℝ", 0.4},
      {"α + β = γ", 0.3333},
      {"½ × ¾", 0.6},
      {"a∑∫", 0.6667},
      {"x + 2 = 3 * 4 / 5 - 6 < 7", 0},  // ASCII operators and digits never count
      {"", 0},
      {"𝐱", 1},         // mathematical alphanumerics beyond the basic plane
      {"f′ ± x²", 0.4286},  // prime, plus-minus, superscript two
  };
  for (const auto& [text, expected] : cases) EXPECT_DOUBLE_EQ(math_density(text), expected) << text;
}

TEST(PageRenderSize, PixelSizesWithinTheLimits) {
  struct Case {
    double width, height, dpi;
    std::uint32_t pixels_wide, pixels_high;
  };
  // Page sizes are in points, 72 to the inch: 612 * 150 / 72 = 1275. Results are rounded to the
  // nearest pixel, 3507.9 becoming 3508. If the product exceeds 16,000,000 pixels, both sides
  // shrink by the same factor: 612 x 792 at 1000 dpi would be 8500 x 11000, and the factor of
  // about 0.4137 makes it 3516 x 4550.
  const std::vector<Case> cases = {
      {612, 792, 150, 1275, 1650},  {612, 792, 72, 612, 792},      {595.28, 841.89, 300, 2480, 3508},
      {612, 792, 1000, 3516, 4550}, {2384, 3370, 300, 3364, 4756}, {14400, 14400, 72, 4000, 4000},
  };
  for (const Case& c : cases) {
    auto size = page_render_size(c.width, c.height, c.dpi);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->width, c.pixels_wide) << c.width << "x" << c.height << "@" << c.dpi;
    EXPECT_EQ(size->height, c.pixels_high) << c.width << "x" << c.height << "@" << c.dpi;
    EXPECT_LE(std::uint64_t{size->width} * size->height, 16'000'000u);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(page_render_size(nan, 792, 72).error(), "non-finite page dimensions or DPI");
  EXPECT_EQ(page_render_size(612, 792, inf).error(), "non-finite page dimensions or DPI");
  EXPECT_EQ(page_render_size(0, 792, 72).error(), "page dimensions and DPI must be positive");
  EXPECT_EQ(page_render_size(612, 792, -1).error(), "page dimensions and DPI must be positive");
  // A sliver a billion times longer than wide: no scale gives both sides a pixel.
  EXPECT_EQ(page_render_size(1e-6, 1e6, 72).error(), "page too large to render at any scale");
  // A thin strip: the side limit binds and the narrow side keeps its one pixel.
  auto strip = page_render_size(3, 20000, 72);
  ASSERT_TRUE(strip) << strip.error();
  EXPECT_EQ(strip->height, 8192u);
  EXPECT_EQ(strip->width, 1u);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Writes a chunk as PNG lays it out: length, type, data, CRC, with both numbers in big-endian
// order. The CRC is written as given and not computed, so the default 0 lets a test see whether
// the code under test makes its own.
void append_chunk(std::vector<std::uint8_t>& png, std::string_view type, std::span<const std::uint8_t> data,
                  std::uint32_t crc = 0) {
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
}

struct ChunkAt {
  std::string type;
  std::vector<std::uint8_t> data;
};

// Splits a PNG into types and data, starting after the 8-byte signature. The CRCs are skipped
// without a check. Each length must fit the buffer, as it is not compared with what is left.
std::vector<ChunkAt> chunks_of(const std::vector<std::uint8_t>& png) {
  std::vector<ChunkAt> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                                 (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                      std::vector<std::uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length)});
    // The 12 bytes are the length, type and CRC, four each; a chunk with 3 bytes of data is 15
    // bytes long.
    at += 12 + length;
  }
  return chunks;
}

TEST(PngIdat, ConcatenatesTheImageDataInOrder) {
  const auto three = bytes_of("abc");
  const auto two = bytes_of("de");
  const auto other = bytes_of("xyz");
  const std::vector<PngChunk> chunks = {
      {0x49484452, other}, {kPngIdat, three}, {kPngIdat, two}, {0x49454E44, {}}};
  EXPECT_EQ(concat_idat_data(chunks), bytes_of("abcde"));
  // The first chunk alone is not image data, so the result is empty and not an error.
  EXPECT_TRUE(concat_idat_data(std::span<const PngChunk>(chunks).first(1)).empty());
}

// A real PNG whose one IDAT chunk is cut in three: merging gives back the encoder's own file,
// CRC included.
TEST(PngIdat, ThreeImageChunksBecomeTheOneTheEncoderWrote) {
  std::vector<std::uint8_t> rgba(16 * 16 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37);
  auto encoded = base::image::encode_png(rgba, 16, 16, 16 * 4);
  ASSERT_TRUE(encoded) << encoded.error().message;
  // The encoder may itself write several IDAT chunks. Merging them first gives a reference with
  // exactly one, which the count below makes sure of.
  const auto original = merge_png_idat(*encoded);
  const auto chunks = chunks_of(original);
  ASSERT_GE(chunks.size(), 3u);
  ASSERT_EQ(std::ranges::count(chunks, std::string("IDAT"), &ChunkAt::type), 1);

  std::vector<std::uint8_t> split(original.begin(), original.begin() + 8);
  for (const ChunkAt& chunk : chunks) {
    if (chunk.type != "IDAT") {
      append_chunk(split, chunk.type, chunk.data, 0xDEADBEEF);  // other chunks keep their bytes, even a wrong CRC
      continue;
    }
    ASSERT_GE(chunk.data.size(), 3u);
    const std::span<const std::uint8_t> data(chunk.data);
    // The division rounds down and the last piece takes the rest: 100 bytes are cut into 33, 33
    // and 34.
    const std::size_t third = data.size() / 3;
    // These pieces carry a CRC of 0, so the comparison at the end succeeds only if the merged
    // chunk gets a newly computed one.
    append_chunk(split, "IDAT", data.first(third));
    append_chunk(split, "IDAT", data.subspan(third, third));
    append_chunk(split, "IDAT", data.subspan(2 * third));
  }
  split.insert(split.end(), {'t', 'a', 'i', 'l'});  // after IEND: not carried over

  const auto merged = merge_png_idat(split);
  const auto merged_chunks = chunks_of(merged);
  ASSERT_EQ(merged_chunks.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(merged_chunks[i].type, chunks[i].type);
    EXPECT_EQ(merged_chunks[i].data, chunks[i].data);
  }
  // The IDAT chunk (with its recomputed CRC) is byte for byte the encoder's.
  const auto idat_in = [](const std::vector<std::uint8_t>& png) {
    const std::uint8_t tag[] = {'I', 'D', 'A', 'T'};
    // The search finds the type field, and four bytes back is the length in front of it. The copy
    // covers the whole chunk with its CRC, which chunks_of leaves out. The tag must be present, or
    // the iterator would point at no chunk.
    const auto at = std::search(png.begin(), png.end(), std::begin(tag), std::end(tag)) - 4;
    const std::size_t length = (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
    return std::vector<std::uint8_t>(at, at + 12 + static_cast<std::ptrdiff_t>(length));
  };
  EXPECT_EQ(idat_in(merged), idat_in(original));
  EXPECT_LE(merged.size(), split.size());
}

TEST(PngIdat, MalformedOrSingleChunkInputComesBackUnchanged) {
  std::vector<std::uint8_t> rgba(4 * 4 * 4, 200);
  auto encoded = base::image::encode_png(rgba, 4, 4, 16);
  ASSERT_TRUE(encoded);
  const auto one = merge_png_idat(*encoded);
  // With a single IDAT chunk there is nothing to merge, so a second pass must change nothing.
  EXPECT_EQ(merge_png_idat(one), one);

  EXPECT_EQ(merge_png_idat(bytes_of("not a png at all")), bytes_of("not a png at all"));
  EXPECT_EQ(merge_png_idat(bytes_of("\x89PN")), bytes_of("\x89PN"));

  // Two IDAT chunks, the last one cut short: unchanged.
  std::vector<std::uint8_t> cut(one.begin(), one.begin() + 8);
  const auto data = bytes_of("abcdef");
  append_chunk(cut, "IDAT", data);
  append_chunk(cut, "IDAT", data);
  // Takes off the 4 CRC bytes and the last data byte, so the second chunk announces 6 bytes but
  // only 5 remain.
  cut.resize(cut.size() - 5);
  EXPECT_EQ(merge_png_idat(cut), cut);

  // No IEND: every chunk is kept, the two IDAT chunks merged.
  std::vector<std::uint8_t> open(one.begin(), one.begin() + 8);
  append_chunk(open, "IDAT", bytes_of("ab"));
  append_chunk(open, "tEXt", bytes_of("k"));
  append_chunk(open, "IDAT", bytes_of("cd"));
  const auto merged = chunks_of(merge_png_idat(open));
  // The merged data takes the place of the first IDAT chunk, so the tEXt chunk that stood between
  // the two now follows it.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].type, "IDAT");
  EXPECT_EQ(merged[0].data, bytes_of("abcd"));
  EXPECT_EQ(merged[1].type, "tEXt");
}

}  // namespace
}  // namespace corvanel::tools::pdf
