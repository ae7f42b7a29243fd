// The engine's open check, page signals and rendering over real files, checked against pdf.js
// (page counts, sizes, image counts) and pngcheck (the PNGs it writes).
#include "tools/pdf/pdf_engine.h"

#include "base/image/prepare.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace corvanel::tools::pdf {
namespace {

using namespace corvanel::testing;
using ::testing::HasSubstr;

// The status starts at -1, so a command whose pipe couldn't be opened doesn't pass for a success.
// Otherwise it is the wait status from pclose, not the bare exit code: 0 still means a clean exit,
// but an exit code of 1 shows up as 256.
struct CommandResult {
  int status = -1;
  std::string output;
};

// A local program's exit status and its standard output and error together.
CommandResult run_signals_command(const std::string& command) {
  CommandResult result;
  // The redirection is added at the end of the command line, so in a line of several commands it
  // would cover just the last one. Output is appended by byte count, which keeps zero bytes.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // Closing waits for the program to end. The output has been read to its end by then, so the
    // program can't be stuck writing into a full pipe.
    result.status = ::pclose(pipe);
  }
  return result;
}

// Single quotes make the path one word for the shell, with spaces and dollar signs taken
// literally. The path itself must contain no single quote.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A copy of `plain` that needs the user password "secret" to open, written by qpdf.
std::filesystem::path encrypted_copy(const TempDir& dir, const std::filesystem::path& plain) {
  // The copy goes to a fixed name, so there is one locked file per folder. A failure of qpdf is
  // recorded with its output, and the path is returned all the same, so the caller's checks still
  // run.
  const auto locked = dir / "locked.pdf";
  const auto made = run_signals_command("qpdf --encrypt secret owner 256 -- " + quoted(plain) + " " + quoted(locked));
  EXPECT_EQ(made.status, 0) << made.output;
  return locked;
}

TEST(PdfOpenCheck, ReadableMissingDamagedAndLockedFiles) {
  TempDir dir;
  write_file(dir / "ok.pdf", minimal_pdf({"Hello"}));
  write_file(dir / "notes.pdf", "plain text\n");
  const auto locked = encrypted_copy(dir, dir / "ok.pdf");
  auto engine = new_pdf_engine();

  EXPECT_TRUE(engine->check_pdf_opens(dir / "ok.pdf"));
  EXPECT_EQ(engine->check_pdf_opens(dir / "missing.pdf").error().text,
            "could not read the file: No such file or directory");
  EXPECT_EQ(engine->check_pdf_opens(dir / "notes.pdf").error().text, "the file is not a readable PDF");
  // The engine is given no password, and the lock must be told apart from damage: this file is a
  // valid PDF, unlike notes.pdf.
  EXPECT_EQ(engine->check_pdf_opens(locked).error().text, "the PDF is password-protected");
  // Every operation refuses the locked file alike.
  EXPECT_EQ(engine->pdf_page_signals(locked).error().text, "the PDF is password-protected");
  EXPECT_EQ(engine->render_pdf_pages(locked, {1}, 72).error().text, "the PDF is password-protected");
}

TEST(PdfPageSignals, CharactersImagesAndMathOfEveryPage) {
  TempDir dir;
  // "2 × 3 ± 1" in WinAnsi bytes.
  write_file(dir / "text.pdf", minimal_pdf({"Hello world", "", "2 \xd7 3 \xb1 1"}));
  write_file(dir / "scan.pdf", image_pdf("", 1, 0));
  write_file(dir / "both.pdf", image_pdf("Figure", 2, 3));
  auto engine = new_pdf_engine();

  auto text = engine->pdf_page_signals(dir / "text.pdf");
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->page_count, 3u);
  ASSERT_EQ(text->pages.size(), 3u);
  EXPECT_EQ(text->pages[0].page, 1u);
  // "Hello world" is ten letters and the space between them, so a space that the text layer keeps
  // does count.
  EXPECT_EQ(text->pages[0].chars, 11u);
  EXPECT_EQ(text->pages[0].images, 0u);
  EXPECT_EQ(text->pages[0].math_density, 0);
  // The fields are page, characters, images and math density. The empty page stays in the list
  // with zeros, and its density is 0 although there are no characters to divide by.
  EXPECT_EQ(text->pages[1], (PageSignals{2, 0, 0, 0}));
  EXPECT_EQ(text->pages[2].page, 3u);
  EXPECT_EQ(text->pages[2].chars, 5u);  // "2×3±1": the text layer keeps no spaces here
  // Two of the five characters, × and ±, are mathematical: 2 / 5 = 0.4.
  EXPECT_EQ(text->pages[2].math_density, 0.4);

  // A scanned page: one image straight on the page, no text.
  auto scan = engine->pdf_page_signals(dir / "scan.pdf");
  ASSERT_TRUE(scan) << scan.error().text;
  ASSERT_EQ(scan->pages.size(), 1u);
  EXPECT_EQ(scan->pages[0], (PageSignals{1, 0, 1, 0}));

  // The image mapping counts the images inside a form object too (two on the page, three in it).
  auto both = engine->pdf_page_signals(dir / "both.pdf");
  ASSERT_TRUE(both) << both.error().text;
  ASSERT_EQ(both->pages.size(), 1u);
  EXPECT_EQ(both->pages[0].images, 5u);
}

TEST(PdfPageSignals, FiveHundredPages) {
  TempDir dir;
  std::vector<std::string> texts;
  for (int page = 1; page <= 500; ++page) texts.push_back("Page " + std::to_string(page) + " of the long report");
  write_file(dir / "long.pdf", minimal_pdf(texts));
  auto signals = new_pdf_engine()->pdf_page_signals(dir / "long.pdf");
  ASSERT_TRUE(signals) << signals.error().text;
  EXPECT_EQ(signals->page_count, 500u);
  ASSERT_EQ(signals->pages.size(), 500u);
  EXPECT_EQ(signals->pages[499].page, 500u);
  // The text has 27 characters. Only a lower bound is checked, so extra characters from the text
  // layer don't fail the test.
  EXPECT_GE(signals->pages[499].chars, std::string("Page 500 of the long report").size());
}

// Reads four bytes as a big-endian number, the order PNG uses: 00 00 04 FB is 4 * 256 + 251 =
// 1275. The bytes are widened to 32 bits before the shift, because a byte of 128 or more shifted
// by 24 wouldn't fit a signed int. The caller makes sure that at + 3 lies inside the data.
std::uint32_t png_size_field(const std::vector<std::uint8_t>& png, std::size_t at) {
  return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
         png[at + 3];
}

TEST(PdfRender, PagesAtTheirPixelSizeInTheOrderAsked) {
  TempDir dir;
  write_file(dir / "three.pdf", minimal_pdf({"One", "Two", "Three"}));
  auto engine = new_pdf_engine();

  // Of three pages, 0 and 999 don't exist and are skipped, so one picture comes back and it
  // carries its page number. The page is 612 by 792 points: 612 * 150 / 72 = 1275 and 792 * 150 /
  // 72 = 1650.
  auto one = engine->render_pdf_pages(dir / "three.pdf", {0, 2, 999}, 150);
  ASSERT_TRUE(one) << one.error().text;
  ASSERT_EQ(one->size(), 1u);
  const RenderedPage& page = (*one)[0];
  EXPECT_EQ(page.page, 2u);
  EXPECT_EQ(page.width, 1275u);
  EXPECT_EQ(page.height, 1650u);
  ASSERT_GT(page.png.size(), 24u);
  // The signature takes 8 bytes, the chunk's length 4 and its type 4, so the width starts at 16
  // and the height at 20. The bit depth follows at 24 and the colour type at 25.
  EXPECT_EQ(png_size_field(page.png, 16), 1275u);  // IHDR width and height
  EXPECT_EQ(png_size_field(page.png, 20), 1650u);
  EXPECT_EQ(page.png[25], 6);  // colour type RGBA

  // A repeated page is given twice, and drawing it again must produce the same bytes.
  auto twice = engine->render_pdf_pages(dir / "three.pdf", {2, 2}, 72);
  ASSERT_TRUE(twice) << twice.error().text;
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].png, (*twice)[1].png);
  EXPECT_EQ((*twice)[0].width, 612u);

  auto none = engine->render_pdf_pages(dir / "three.pdf", {}, 72);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Even with nothing to draw the file is opened, so a missing file is an error and not an empty
  // success.
  EXPECT_FALSE(engine->render_pdf_pages(dir / "missing.pdf", {}, 72));
}

TEST(PdfRender, BadResolutionsAreRefusedBeforeTheFileIsOpened) {
  auto engine = new_pdf_engine();
  // NaN needs its own case because every ordering comparison with it is false, so a test for dpi
  // <= 0 would let it through. Infinity passes such a test too.
  for (double dpi : {0.0, -72.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The path doesn't exist, so the DPI message can appear only if the resolution is checked
    // before the file is touched.
    auto rendered = engine->render_pdf_pages("/no/such/file.pdf", {1}, dpi);
    ASSERT_FALSE(rendered) << dpi;
    EXPECT_EQ(rendered.error().text, "DPI must be a positive, finite number");
  }
}

// The pixels are the page on opaque white paper: the blue square drawn at (10, 10) to (30, 30)
// in points sits at the bottom left, everything else is white.
TEST(PdfRender, OpaqueWhitePaperUnderThePage) {
  TempDir dir;
  write_file(dir / "square.pdf", sized_pdf(100, 50));
  write_file(dir / "turned.pdf", sized_pdf(100, 50, 90));
  auto engine = new_pdf_engine();
  // At 72 DPI one point is one pixel, so the picture has the page's own 100 by 50.
  auto square = engine->render_pdf_pages(dir / "square.pdf", {1}, 72);
  ASSERT_TRUE(square) << square.error().text;
  ASSERT_EQ(square->size(), 1u);
  EXPECT_EQ((*square)[0].width, 100u);
  EXPECT_EQ((*square)[0].height, 50u);

  // The rendered PNG must be accepted by the image preparation and come out as a PNG of the same
  // width.
  auto prepared = base::image::prepare_for_model((*square)[0].png);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->mime_type, "image/png");
  EXPECT_EQ(prepared->width, 100);

  // A page turned a quarter is drawn on its side.
  auto turned = engine->render_pdf_pages(dir / "turned.pdf", {1}, 72);
  ASSERT_TRUE(turned) << turned.error().text;
  // The size is taken after the rotation: 100 by 50 turned by 90 degrees gives 50 by 100.
  EXPECT_EQ((*turned)[0].width, 50u);
  EXPECT_EQ((*turned)[0].height, 100u);
}

TEST(PdfRenderPeer, PngcheckFindsValidPngsWithOneImageChunk) {
  if (run_signals_command("pngcheck -h").output.find("pngcheck") == std::string::npos) {
    CORVANEL_SKIP_UNLESS_CI("pngcheck is not installed (scripts/deps installs it)");
  }
  TempDir dir;
  write_file(dir / "pages.pdf", image_pdf("A figure and its caption", 2, 1));
  write_file(dir / "a4.pdf", sized_pdf(595.28, 841.89));
  auto engine = new_pdf_engine();
  std::vector<RenderedPage> pages;
  // The last case is the big one: A4 at 1000 DPI is about 8268 by 11693 pixels, and it too must
  // fit in one image chunk.
  for (const auto& [file, dpi] : {std::pair{"pages.pdf", 300.0}, {"a4.pdf", 300.0}, {"a4.pdf", 1000.0}}) {
    auto rendered = engine->render_pdf_pages(dir / file, {1}, dpi);
    ASSERT_TRUE(rendered) << rendered.error().text;
    pages.push_back(std::move((*rendered)[0]));
  }
  // Entry 1 is the A4 page at 300 DPI. Its width is 595.28 * 300 / 72 = 2480.3 and its height
  // 841.89 * 300 / 72 = 3507.9, so sizes are rounded to the nearest pixel; cutting off would give
  // 3507.
  EXPECT_EQ(pages[1].width, 2480u);
  EXPECT_EQ(pages[1].height, 3508u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto file = dir / ("page" + std::to_string(i) + ".png");
    write_file(file, std::string(pages[i].png.begin(), pages[i].png.end()));
    const auto check = run_signals_command("pngcheck -v " + quoted(file));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr("No errors detected"));
    EXPECT_THAT(check.output, HasSubstr(std::to_string(pages[i].width) + " x " + std::to_string(pages[i].height) +
                                        " image, 32-bit RGB+alpha"));
    std::size_t idat = 0;
    // Moving on by one after each hit keeps the search from finding the same chunk again.
    for (std::size_t at = 0; (at = check.output.find("chunk IDAT", at)) != std::string::npos; ++at) ++idat;
    EXPECT_EQ(idat, 1u) << check.output;
  }
}

TEST(PdfSignalsPeer, PageCountsSizesAndImagesAgreeWithPdfJs) {
  if (!node_peers_installed()) CORVANEL_SKIP_UNLESS_CI("npm peers not installed");
  TempDir dir;
  std::vector<std::string> texts;
  for (int page = 1; page <= 500; ++page) texts.push_back("Page " + std::to_string(page));
  // The order matters: the peer's documents are matched to these files by index. The set covers
  // many pages, images straight on the page, images inside a form, a fractional page size and a
  // rotated page.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"long.pdf", minimal_pdf(texts)},
      {"images.pdf", image_pdf("Caption", 3, 0)},
      {"forms.pdf", image_pdf("", 1, 2)},
      {"a4.pdf", sized_pdf(595.28, 841.89)},
      {"turned.pdf", sized_pdf(300, 200, 90)},
  };
  Json paths = Json::array();
  for (const auto& [name, bytes] : files) {
    write_file(dir / name, bytes);
    paths.push_back((dir / name).string());
  }
  std::string failure;
  auto peer = run_node_peer("pdf_peer.mjs", Json{{"files", paths}}, &failure);
  ASSERT_TRUE(peer) << failure;
  auto engine = new_pdf_engine();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& expected = (*peer)["documents"][i];
    ASSERT_FALSE(expected.contains("error")) << files[i].first << ": " << expected.dump();
    auto signals = engine->pdf_page_signals(dir / files[i].first);
    ASSERT_TRUE(signals) << signals.error().text;
    EXPECT_EQ(signals->page_count, expected["pages"].get<std::uint64_t>()) << files[i].first;
    // Stops here if the counts differ, because the loop below uses the same index in both lists.
    ASSERT_EQ(signals->pages.size(), expected["images"].size()) << files[i].first;
    for (std::size_t p = 0; p < signals->pages.size(); ++p) {
      EXPECT_EQ(signals->pages[p].images, expected["images"][p].get<std::uint64_t>()) << files[i].first << " page " << p + 1;
    }
    // Sizes: the first page drawn at 72 DPI is the page's size in points, rounded.
    auto rendered = engine->render_pdf_pages(dir / files[i].first, {1}, 72);
    ASSERT_TRUE(rendered) << rendered.error().text;
    // A4 gives 595 by 842 this way. For turned.pdf the two sides agree only if both apply the
    // rotation.
    EXPECT_EQ((*rendered)[0].width, std::lround(expected["sizes"][0][0].get<double>())) << files[i].first;
    EXPECT_EQ((*rendered)[0].height, std::lround(expected["sizes"][0][1].get<double>())) << files[i].first;
  }
}

}  // namespace
}  // namespace corvanel::tools::pdf
