/*
 * Checks that images are recognised by their leading bytes, passed on untouched when they are
 * within the limits, and otherwise converted, shrunk or refused with a kind of error. Inputs are
 * built in memory: png draws pixels and runs them through encode_png, while bmp and
 * png_header_only write their bytes by hand, so that headers can announce more than the file
 * holds. JPEG inputs come from prepare_for_model itself, by giving it an opaque picture that is
 * too wide. The tests therefore lean on each other: a broken encode_png or JPEG path also fails
 * cases that merely use its output.
 */
#include "base/image/prepare.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace corvanel::base::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The view is made from a C string and ends at the first NUL, so this suits texts without one;
// binary data with zeros is listed byte by byte instead.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// width x height RGBA pixels: a gradient, opaque unless `alpha` is below 255; with `noise`,
// random channels (which compress badly, so the encoded file is large).
Bytes pixels(int width, int height, std::uint8_t alpha = 255, bool noise = false) {
  // The cast comes first so that the whole product is computed in std::size_t rather than int.
  Bytes rgba(static_cast<std::size_t>(width) * height * 4);
  // The seed is fixed, so the noise, and with it the size of the encoded file, does not change
  // from run to run.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // The gradient rises from 0 in whole steps and stays below 255: at width 2400 the last
      // column gives 2399 * 255 / 2400 = 254.
      p[0] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(x * 255 / width);
      p[1] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(y * 255 / height);
      p[2] = 90;
      p[3] = alpha;
    }
  }
  return rgba;
}

// A failed encode is recorded with EXPECT and yields an empty file, because ASSERT returns void
// and cannot be used in a function that returns a value.
Bytes png(int width, int height, std::uint8_t alpha = 255, bool noise = false) {
  // The stride is exactly one row of four-byte pixels, as pixels() leaves no padding between rows.
  auto encoded = encode_png(pixels(width, height, alpha, noise), width, height, width * 4);
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().message);
  return encoded ? *encoded : Bytes{};
}

// Appends the lowest `size` bytes of value, least significant first: 54 in four bytes becomes 36
// 00 00 00 in hex.
void put_le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 24-bit BMP file of width x height (bottom-up rows, padded to four bytes), or only its
// headers when `pixel_rows` is false.
Bytes bmp(int width, int height, bool pixel_rows = true) {
  // Rounds a row up to a multiple of four bytes: 30 pixels take 90 bytes, and (90 + 3) & ~3 gives
  // 92.
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t data = row * static_cast<std::uint32_t>(height);
  Bytes out = bytes_of("BM");
  // The file header takes 14 bytes with the "BM" before it: total size, a reserved zero, and the
  // offset of the pixels, which is 14 + 40 = 54.
  put_le(out, 54 + data, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  // The info header gives its own length of 40 first, then the dimensions. A positive height is
  // what marks the rows as stored bottom-up.
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, data, 4);
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  // The sizes written above still count the pixel rows, so a file cut here announces data that it
  // does not hold.
  if (!pixel_rows) return out;
  for (int y = 0; y < height; ++y) {
    // x counts bytes, not pixels, and runs through the padding too, which keeps the length equal
    // to the announced one.
    for (std::uint32_t x = 0; x < row; ++x) out.push_back(static_cast<std::uint8_t>((x * 7 + y) & 0xFF));
  }
  return out;
}

// A PNG signature and a well-formed header chunk announcing width x height, then nothing.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores its numbers with the most significant byte first, the reverse of put_le.
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  for (std::uint8_t b : {8, 6, 0, 0, 0}) out.push_back(b);  // 8-bit RGBA
  // The checksum covers the chunk's type and data but not its length field: it starts after 8
  // signature and 4 length bytes, at 12, and spans 4 + 13 = 17 bytes. A wrong value could get the
  // file refused for its checksum instead of its dimensions.
  const uLong crc = crc32(0, out.data() + 12, 17);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

// A 6x4 lossy WEBP written by gdk-pixbuf's webp saver.
const Bytes kSmallWebp = {
    0x52, 0x49, 0x46, 0x46, 0x4e, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x20, 0x42, 0x00,
    0x00, 0x00, 0xf0, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0x06, 0x00, 0x04, 0x00, 0x02, 0x00, 0x34, 0x25, 0xa8, 0x02,
    0x74, 0x4c, 0x80, 0x01, 0xd5, 0xa7, 0x8d, 0x10, 0x00, 0xfe, 0xef, 0xa3, 0x55, 0xb1, 0xba, 0x7f, 0x9d, 0x43,
    0x56, 0xee, 0x87, 0xbb, 0xb4, 0x22, 0xb6, 0xc1, 0xca, 0x31, 0x98, 0xef, 0xff, 0xe7, 0xce, 0x20, 0x39, 0x7e,
    0x7e, 0x5b, 0x6b, 0xf8, 0x38, 0xdd, 0x5f, 0xfe, 0x9a, 0xb5, 0x40, 0x00, 0x00, 0x00};

// A 1x1 GIF whose one pixel is transparent.
const Bytes kTinyGif = {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
                        0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
                        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

TEST(ImagePrepare, SignaturesDecideTheType) {
  // No name or declared type is passed in; the bytes alone decide, and an empty result means that
  // no signature matched.
  EXPECT_EQ(sniff_image_type(png(2, 2)), "image/png");
  EXPECT_EQ(sniff_image_type(bmp(2, 2)), "image/bmp");
  EXPECT_EQ(sniff_image_type(kSmallWebp), "image/webp");
  EXPECT_EQ(sniff_image_type(kTinyGif), "image/gif");
  EXPECT_EQ(sniff_image_type(bytes_of("\xFF\xD8\xFF\xE0")), "image/jpeg");
  EXPECT_EQ(sniff_image_type(bytes_of("\xFF\xD8")), "");      // shorter than the signature
  EXPECT_EQ(sniff_image_type(bytes_of("RIFF1234WAVE")), "");  // a RIFF that is not WEBP
  EXPECT_EQ(sniff_image_type(bytes_of("hello")), "");
}

struct PassCase {
  std::string name;
  Bytes input;
  std::string mime_type;
  // The dimensions expected in the result, which are also those of the input, as nothing is scaled
  // here.
  int width;
  int height;
};

TEST(ImagePrepare, ImagesWithinLimitsPassUnchanged) {
  // Makes a JPEG without a file on disk: 2400x1200 is too wide and opaque, so it comes back as a
  // JPEG of 2000x1000, which must then pass a second time without change.
  const Bytes large_photo = [] {
    auto jpeg = prepare_for_model(png(2400, 1200));
    EXPECT_TRUE(jpeg && jpeg->mime_type == "image/jpeg");
    return jpeg ? jpeg->bytes : Bytes{};
  }();
  // A long side of 2000 is still within the limit, and full transparency is no reason to rewrite a
  // PNG.
  const std::vector<PassCase> cases = {
      {"png", png(40, 30), "image/png", 40, 30},
      {"png with transparency", png(40, 30, 0), "image/png", 40, 30},
      {"png of exactly 2000 px", png(2000, 10), "image/png", 2000, 10},
      {"jpeg", large_photo, "image/jpeg", 2000, 1000},
      {"webp", kSmallWebp, "image/webp", 6, 4},
      {"gif", kTinyGif, "image/gif", 1, 1},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_for_model(c.input);
    // The streamed text is evaluated on failure alone, so error() is not called on a result that
    // holds a value. ASSERT is needed because the lines below read the value.
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message;
    EXPECT_EQ(prepared->mime_type, c.mime_type) << c.name;
    // Equal bytes show that the file was handed through, not decoded and written again.
    EXPECT_EQ(prepared->bytes, c.input) << c.name;
    EXPECT_EQ(prepared->width, c.width) << c.name;
    EXPECT_EQ(prepared->height, c.height) << c.name;
  }
}

TEST(ImagePrepare, BmpBecomesPng) {
  // At 30x20 the picture is far below the size limits, so the format is the reason for the
  // conversion.
  const Bytes input = bmp(30, 20);
  auto prepared = prepare_for_model(input);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->mime_type, "image/png");
  EXPECT_EQ(sniff_image_type(prepared->bytes), "image/png");
  EXPECT_EQ(prepared->width, 30);
  EXPECT_EQ(prepared->height, 20);
  // What comes out decodes again, and passes unchanged.
  auto again = prepare_for_model(prepared->bytes);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->bytes, prepared->bytes);
}

struct ScaleCase {
  std::string name;
  Bytes input;
  std::string mime_type;
  int width;  // the long side is at most 2000; the aspect is kept
  int height;
};

TEST(ImagePrepare, LargeImagesAreScaledDownAndReencoded) {
  // Transparency picks the output format, as JPEG cannot store it: opaque pictures become JPEG
  // whether they came as PNG or BMP, and the half-transparent one stays PNG. One factor scales
  // both sides: 2500x100 shrinks by 2000 / 2500 = 0.8 to 2000x80.
  const std::vector<ScaleCase> cases = {
      {"opaque 4000x1000 png", png(4000, 1000), "image/jpeg", 2000, 500},
      {"opaque tall 1000x4000 png", png(1000, 4000), "image/jpeg", 500, 2000},
      {"half-transparent 3000x1500 png", png(3000, 1500, 128), "image/png", 2000, 1000},
      {"large bmp", bmp(2500, 100), "image/jpeg", 2000, 80},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_for_model(c.input);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message;
    EXPECT_EQ(prepared->mime_type, c.mime_type) << c.name;
    // Sniffing the output ties the reported type to the bytes actually written.
    EXPECT_EQ(sniff_image_type(prepared->bytes), c.mime_type) << c.name;
    EXPECT_EQ(prepared->width, c.width) << c.name;
    EXPECT_EQ(prepared->height, c.height) << c.name;
    EXPECT_LE(prepared->bytes.size(), kMaxModelBytes) << c.name;
  }
}

// Random pixels hardly compress: this picture is within 2,000 px but its PNG is about 4.9 MB,
// and written anew (it has transparency, so as PNG) it is as large: it must shrink until it fits.
TEST(ImagePrepare, ShrinksUntilTheFileFits) {
  // Alpha 100 rules out JPEG, whose smaller file could fit without any shrinking.
  const Bytes input = png(1400, 1400, 100, true);
  // Guards the premise: an input that already fits would pass unchanged, and shrinking would not
  // be exercised.
  ASSERT_GT(input.size(), kMaxModelBytes);
  auto prepared = prepare_for_model(input);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->mime_type, "image/png");
  EXPECT_LE(prepared->bytes.size(), kMaxModelBytes);
  EXPECT_LT(prepared->width, 1400);
  EXPECT_EQ(prepared->width, prepared->height);
  EXPECT_GT(prepared->width, 700);  // shrunk in proportion to the excess, not to nothing
}

struct RefusalCase {
  std::string name;
  Bytes input;
  // Rows are compared by kind; of the message it is just required that there is one.
  ImageErrorKind kind;
};

TEST(ImagePrepare, RefusesWhatDoesNotDecode) {
  // Noise keeps the file thousands of bytes long, so its first half still holds the complete
  // header and the cut falls in the pixel data.
  const Bytes whole = png(50, 50, 255, true);
  Bytes truncated_png(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  // Keeps the 8 signature bytes, so that the type is recognised and the failure comes from what
  // follows.
  Bytes garbage_png(whole.begin(), whole.begin() + 8);
  for (int i = 0; i < 200; ++i) garbage_png.push_back(static_cast<std::uint8_t>(i * 37));
  Bytes truncated_bmp = bmp(40, 40);
  // A 40x40 file has 54 + 120 * 40 = 4854 bytes; 100 leaves the headers and 46 bytes of pixels.
  truncated_bmp.resize(100);
  // At 2100 px the picture is over the limit and opaque, which is what turns it into a JPEG.
  const Bytes jpeg_photo = [] {
    auto jpeg = prepare_for_model(png(2100, 200, 255, true));
    return jpeg ? jpeg->bytes : Bytes{};
  }();
  // The cut below steps 600 bytes into this vector, which would be undefined on an empty one.
  ASSERT_FALSE(jpeg_photo.empty());
  Bytes truncated_jpeg(jpeg_photo.begin(), jpeg_photo.begin() + 600);
  Bytes truncated_webp(kSmallWebp.begin(), kSmallWebp.begin() + 40);

  // The kinds split on the signature: without a known one the input is not_an_image, and with one
  // it is undecodable when the rest does not hold up. That is why a note that happens to start
  // with BM falls in the second group.
  const std::vector<RefusalCase> cases = {
      {"empty", {}, ImageErrorKind::not_an_image},
      {"plain text", bytes_of("just some notes\n"), ImageErrorKind::not_an_image},
      {"a text file starting with BM", bytes_of("BM25 ranking notes: term frequency saturates, length normalises.\n"),
       ImageErrorKind::undecodable},
      {"truncated png", truncated_png, ImageErrorKind::undecodable},
      {"garbage after a png signature", garbage_png, ImageErrorKind::undecodable},
      {"truncated bmp", truncated_bmp, ImageErrorKind::undecodable},
      {"truncated jpeg", truncated_jpeg, ImageErrorKind::undecodable},
      {"truncated webp", truncated_webp, ImageErrorKind::undecodable},
      {"gif signature alone", bytes_of("GIF89a"), ImageErrorKind::undecodable},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_for_model(c.input);
    ASSERT_FALSE(prepared) << c.name << " gave " << prepared->mime_type;
    EXPECT_EQ(prepared.error().kind, c.kind) << c.name << ": " << prepared.error().message;
    EXPECT_FALSE(prepared.error().message.empty()) << c.name;
  }
}

// A header announcing 20000 x 20000 pixels (1.6 GB decoded) is refused from the header alone.
TEST(ImagePrepare, AbsurdHeadersAreRefusedBeforeDecoding) {
  for (const auto& [name, input] : {std::pair{"png", png_header_only(20000, 20000)}, std::pair{"bmp", bmp(20000, 20000, false)}}) {
    auto prepared = prepare_for_model(input);
    ASSERT_FALSE(prepared) << name;
    // Neither input has any pixel data, so an attempt to decode it would end as undecodable;
    // too_large shows that the announced dimensions were judged first.
    EXPECT_EQ(prepared.error().kind, ImageErrorKind::too_large) << name << ": " << prepared.error().message;
  }
}

TEST(ImageEncodePng, RoundTripsPixelsWithAStride) {
  // 3x2 pixels in rows of 16 bytes (4 bytes of padding each).
  Bytes rgba(16 * 2, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* p = rgba.data() + y * 16 + x * 4;
      p[0] = static_cast<std::uint8_t>(x * 100);
      p[1] = static_cast<std::uint8_t>(y * 200);
      p[2] = 7;
      // The last column is transparent and the others opaque, so the picture mixes both alphas.
      // The padding keeps its 0xEE filler.
      p[3] = x == 2 ? 0 : 255;
    }
  }
  auto encoded = encode_png(rgba, 3, 2, 16);
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(sniff_image_type(*encoded), "image/png");
  auto decoded = prepare_for_model(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->width, 3);
  EXPECT_EQ(decoded->height, 2);

  EXPECT_FALSE(encode_png(rgba, 0, 2, 16));
  EXPECT_FALSE(encode_png(rgba, 3, 2, 11));                                      // stride shorter than a row
  // The shortest buffer is one full stride plus one bare row, 16 + 3 * 4 = 28 bytes; 27 is refused
  // and 28 accepted.
  EXPECT_FALSE(encode_png(std::span(rgba).first(16 + 11), 3, 2, 16));           // the last row cut
  EXPECT_TRUE(encode_png(std::span(rgba).first(16 + 12), 3, 2, 16));            // the last row needs no padding
  // The 32-byte buffer is also far too short for these dimensions, so this answer shows that the
  // pixel limit takes precedence over the buffer length.
  EXPECT_EQ(encode_png(rgba, 20000, 20000, 80000).error().kind, ImageErrorKind::too_large);
}

}  // namespace
}  // namespace corvanel::base::image
