/*
 * Parses page selections, condenses page signals into triage figures, works out render sizes and
 * rewrites PNG chunks. A selection is split, checked and cut to the document part by part, and
 * only then sorted. Flagging rests on one threshold test, whose density figure can come from
 * math_density. Render sizes, whether estimated or bisected, pass one shared limit check, so both
 * obey the same rules. The PNG merge first walks and records every chunk up to the end, and copies
 * only when that walk succeeded, so malformed input is handed back whole.
 */
#include "tools/pdf/pages.h"

#include "base/json.h"
#include "base/unicode.h"
#include "tools/pdf/pdf_engine.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace corvanel::tools::pdf {
namespace {

// The replace handler matters because a part may hold invalid UTF-8: the default handler would
// throw, this one puts in the replacement character.
std::string page_spec_error(std::string_view part) {
  // JSON's string form: quotes and backslashes escaped, control characters as \n, \t, \u0001.
  return "invalid page spec part: " + Json(std::string(part)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An optional single "+" and one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> page_spec_number(std::string_view text) {
  // std::from_chars takes no leading plus, so it is removed here. Only one goes: "++3" still
  // starts with "+" and fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // After the digit check only overflow can fail: 18446744073709551615 is accepted,
  // 18446744073709551616 is not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_ascii_all(std::string_view text) {
  // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes 0x61), and no
  // other byte maps onto these letters. The size test comes first to keep the indexing in bounds.
  return text.size() == 3 && (text[0] | 0x20) == 'a' && (text[1] | 0x20) == 'l' && (text[2] | 0x20) == 'l';
}

bool is_math_character(char32_t c) {
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0370, 0x03FF}, {0x2100, 0x214F}, {0x2190, 0x21FF}, {0x2200, 0x22FF},   {0x27C0, 0x27EF},
      {0x2980, 0x29FF}, {0x2A00, 0x2AFF}, {0x1D400, 0x1D7FF},
  };
  for (auto [low, high] : kRanges) {
    if (c >= low && c <= high) return true;
  }
  switch (c) {
    case 0x00B1: case 0x00B2: case 0x00B3: case 0x00B9: case 0x00BC: case 0x00BD: case 0x00BE:
    case 0x00D7: case 0x00F7: case 0x2032: case 0x2033: case 0x207F:
      return true;
    default:
      return false;
  }
}

constexpr std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr std::uint32_t kPngIend = 0x49454E44;

std::uint32_t read_be32(const std::uint8_t* at) {
  // Each byte is widened before its shift, so the sum stays unsigned even when the top byte is
  // 0x80 or more.
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A recorded chunk: where it starts in the file and its data length.
struct PngChunkAt {
  // Points at the chunk's length field: the type is at +4, the data at +8, and the whole chunk
  // with its CRC takes length + 12 bytes.
  std::size_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t type = 0;
};

// W and H of a scale, saturating at the 32-bit range, or nothing when outside the limits.
std::optional<RenderSize> passing_render_size(double width, double height, double scale) {
  constexpr double kMaxSide = 8192;
  constexpr double kMaxPixels = 16'000'000;
  // Written as a negation so that NaN is refused too.
  if (!(scale > 0)) return std::nullopt;
  auto pixels = [](double value) {
    const double rounded = std::round(value);
    if (!(rounded > 0)) return 0.0;
    return std::min(rounded, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  };
  const double w = pixels(width * scale);
  const double h = pixels(height * scale);
  // The limits apply to the rounded sides, since those become the bitmap: 4000.5 by 3999.5 is just
  // under 16,000,000 but rounds to 4001 by 4000, which is 16,004,000 and fails.
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return std::nullopt;
  return RenderSize{scale, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

std::expected<std::vector<std::uint64_t>, std::string> parse_page_spec(std::string_view spec, std::uint64_t page_count) {
  spec = base::trim(spec);
  std::vector<std::uint64_t> pages;
  if (is_ascii_all(spec)) {
    for (std::uint64_t page = 1; page <= page_count; ++page) pages.push_back(page);
    return pages;
  }
  std::size_t start = 0;
  // The "<=" lets an empty last part be visited; the loop ends because the last part sets start to
  // size + 1. "1,,3" is read at 0, 2 and 3, and the empty middle part is skipped.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view part = base::trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    // Splitting at the first hyphen makes "-3" fail on its empty left side and "1-2-3" on its
    // right side "2-3".
    const std::size_t hyphen = part.find('-');
    if (hyphen == std::string_view::npos) {
      auto page = page_spec_number(part);
      if (!page) return std::unexpected(page_spec_error(part));
      if (*page >= 1 && *page <= page_count) pages.push_back(*page);
      continue;
    }
    auto first = page_spec_number(base::trim(part.substr(0, hyphen)));
    auto last = page_spec_number(base::trim(part.substr(hyphen + 1)));
    if (!first || !last) return std::unexpected(page_spec_error(part));
    // Both ends are cut before the loop, so a huge upper bound costs no more than the document's
    // own pages. With 10 pages "0-2" gives 1 and 2, and "9-7" gives nothing, without an error.
    const std::uint64_t from = std::max<std::uint64_t>(*first, 1);
    const std::uint64_t to = std::min(*last, page_count);
    for (std::uint64_t page = from; page <= to; ++page) pages.push_back(page);
  }
  // std::unique removes only neighbouring repeats, so the sort must come first: "3,1-3" collects
  // 3, 1, 2, 3 and ends as 1, 2, 3.
  std::ranges::sort(pages);
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

std::string join_page_texts(const std::vector<PageText>& pages) {
  std::string out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) out += '\n';
    out += "--- Page " + std::to_string(pages[i].page) + " ---\n";
    out += pages[i].text;
  }
  return out;
}

std::uint64_t mean_page_chars(const std::vector<PageSignals>& signals) {
  // Also keeps the division below from dividing by zero.
  if (signals.empty()) return 0;
  std::uint64_t sum = 0;
  for (const PageSignals& page : signals) sum += page.chars;
  return sum / signals.size();
}

bool is_flagged_page(const PageSignals& signals) { return signals.images != 0 || signals.math_density >= 0.03; }

std::vector<std::uint64_t> collect_flagged_pages(const std::vector<PageSignals>& signals) {
  std::vector<std::uint64_t> flagged;
  for (const PageSignals& page : signals) {
    if (is_flagged_page(page)) flagged.push_back(page.page);
  }
  return flagged;
}

std::vector<std::string> page_number_texts(std::span<const std::uint64_t> pages, std::size_t limit) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < pages.size() && i < limit; ++i) texts.push_back(std::to_string(pages[i]));
  return texts;
}

double math_density(std::string_view text) {
  std::uint64_t all = 0;
  std::uint64_t math = 0;
  // The loop has no step of its own: next_scalar moves i past the character it reads. "α ≤ 1"
  // counts five characters, two of them mathematical, for a density of 0.4.
  for (std::size_t i = 0; i < text.size();) {
    ++all;
    if (is_math_character(base::next_scalar(text, i))) ++math;
  }
  if (all == 0) return 0;
  // std::round rounds halves away from zero.
  return std::round(static_cast<double>(math) / static_cast<double>(all) * 10000.0) / 10000.0;
}

std::expected<RenderSize, std::string> page_render_size(double width, double height, double dpi) {
  if (!std::isfinite(width) || !std::isfinite(height) || !std::isfinite(dpi)) {
    return std::unexpected("non-finite page dimensions or DPI");
  }
  if (width <= 0 || height <= 0 || dpi <= 0) return std::unexpected("page dimensions and DPI must be positive");
  double scale = dpi / 72.0;
  if (width * scale > 8192) scale = 8192 / width;
  if (height * scale > 8192) scale = 8192 / height;
  const double area = (width * scale) * (height * scale);
  if (area > 16'000'000) scale *= std::sqrt(16'000'000 / area);
  // The estimate can still miss, because rounding a side up may push the pixel count over the
  // limit.
  if (auto size = passing_render_size(width, height, scale)) return *size;
  std::optional<RenderSize> found;
  double low = 0;
  double high = scale;
  // Each passing scale becomes the new lower bound, so `found` ends with the largest one tried
  // that passed. 64 halvings are more than a double's 53 bits of precision can tell apart.
  for (int step = 0; step < 64; ++step) {
    const double middle = (low + high) / 2;
    if (auto size = passing_render_size(width, height, middle)) {
      found = size;
      low = middle;
    } else {
      high = middle;
    }
  }
  // Reached by very thin pages: at 1 by 1,000,000 points, any scale that fits the height rounds
  // the width to 0.
  if (!found) return std::unexpected("page too large to render at any scale");
  return *found;
}

// Order matters: the IDAT chunks of a PNG are consecutive pieces of one zlib stream.
std::vector<std::uint8_t> concat_idat_data(std::span<const PngChunk> chunks) {
  std::vector<std::uint8_t> data;
  for (const PngChunk& chunk : chunks) {
    if (chunk.type == kPngIdat) data.insert(data.end(), chunk.data.begin(), chunk.data.end());
  }
  return data;
}

std::vector<std::uint8_t> merge_png_idat(std::vector<std::uint8_t> png) {
  if (png.size() < 8 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) return png;
  std::vector<PngChunkAt> chunks;
  std::size_t idat_count = 0;
  for (std::size_t offset = 8; offset < png.size();) {
    if (png.size() - offset < 8) return png;
    const std::uint32_t length = read_be32(&png[offset]);
    // Compares with the bytes that remain instead of adding to the offset; offset is below the
    // size here, so the subtraction cannot wrap.
    if (png.size() - offset < std::size_t{12} + length) return png;
    const std::uint32_t type = read_be32(&png[offset + 4]);
    chunks.push_back({offset, length, type});
    if (type == kPngIdat) ++idat_count;
    offset += std::size_t{12} + length;
    if (type == kPngIend) break;
  }
  if (idat_count <= 1) return png;

  std::vector<PngChunk> views;
  for (const PngChunkAt& chunk : chunks) {
    // These views point into `png`, which must not change until the data has been joined.
    views.push_back({chunk.type, std::span<const std::uint8_t>(png).subspan(chunk.offset + 8, chunk.length)});
  }
  const std::vector<std::uint8_t> data = concat_idat_data(views);
  if (data.size() > 0x7FFFFFFF) return png;  // over a PNG chunk's length limit: left as it is
  std::vector<std::uint8_t> merged;
  // Enough without growing: each IDAT chunk merged away saves 12 bytes. Two with 5 and 7 data
  // bytes take 17 + 19 = 36 bytes, the merged one 24.
  merged.reserve(png.size());
  merged.insert(merged.end(), std::begin(kPngSignature), std::end(kPngSignature));
  bool idat_written = false;
  for (const PngChunkAt& chunk : chunks) {
    if (chunk.type != kPngIdat) {
      const auto begin = png.begin() + static_cast<std::ptrdiff_t>(chunk.offset);
      // Copies length, type, data and CRC as they stand, so no checksum needs computing.
      merged.insert(merged.end(), begin, begin + 12 + chunk.length);
      continue;
    }
    // The merged chunk takes the place of the first IDAT; the later ones are already in it.
    if (idat_written) continue;
    idat_written = true;
    append_be32(merged, static_cast<std::uint32_t>(data.size()));
    // Taken after the length field, which a PNG chunk's CRC leaves out.
    const std::size_t type_at = merged.size();
    append_be32(merged, kPngIdat);
    merged.insert(merged.end(), data.begin(), data.end());
    // The CRC covers the type and the data; zlib takes at most 4 GiB per call, and a PNG's
    // chunk never holds more.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, merged.data() + type_at, static_cast<uInt>(merged.size() - type_at));
    append_be32(merged, static_cast<std::uint32_t>(crc));
  }
  return merged;
}

}  // namespace corvanel::tools::pdf
