// The PDF engine beside poppler's own command-line programs, in one run: ten pages drawn at
// 150 DPI as PNGs (render_pdf_pages against pdftoppm -png), and the page signals of a 500-page
// document (pdf_page_signals against pdftotext and pdfimages -list run in turn). Wall-clock
// time of the whole work, best of three, the programs' start-up included as a caller pays it.
#include "support/pdf_files.h"
#include "tools/pdf/pdf_engine.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

double best_seconds(const std::function<bool()>& work) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Pages of 40 lines of prose each.
std::string text_document(int pages) {
  std::vector<std::string> texts;
  for (int page = 1; page <= pages; ++page) {
    std::string text;
    for (int line = 1; line <= 40; ++line) {
      text += "Page " + std::to_string(page) + ", line " + std::to_string(line) +
              ": the entropy of an isolated system never decreases over time.\n";
    }
    texts.push_back(std::move(text));
  }
  return testing::minimal_pdf(texts);
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

void report(const char* what, double ours, double theirs, const char* peer) {
  if (ours < 0 || theirs < 0) {
    std::printf("%s: could not run (ours %.3f s, %s %.3f s)\n", what, ours, peer, theirs);
    return;
  }
  std::printf("%s: ours %.3f s, %s %.3f s, ratio %.2fx (above 1: ours ahead)\n", what, ours, peer, theirs, theirs / ours);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("pdf_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto engine = tools::pdf::new_pdf_engine();

  const auto ten = dir / "ten.pdf";
  write_bytes(ten, text_document(10));
  const std::vector<std::uint64_t> pages = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::size_t png_bytes = 0;
  const double ours_render = best_seconds([&] {
    auto rendered = engine->render_pdf_pages(ten, pages, 150);
    if (!rendered || rendered->size() != 10) return false;
    png_bytes = 0;
    for (const auto& page : *rendered) png_bytes += page.png.size();
    return true;
  });
  const std::string pdftoppm = "pdftoppm -r 150 -png -f 1 -l 10 '" + ten.string() + "' '" + (dir / "page").string() + "'";
  const double their_render = best_seconds([&] { return std::system(pdftoppm.c_str()) == 0; });
  report("10 pages at 150 DPI to PNG", ours_render, their_render, "pdftoppm");
  std::printf("  our PNGs: %.1f KB a page\n", static_cast<double>(png_bytes) / 10 / 1024);

  const auto long_file = dir / "long.pdf";
  write_bytes(long_file, text_document(500));
  const double ours_signals = best_seconds([&] {
    auto signals = engine->pdf_page_signals(long_file);
    return signals && signals->pages.size() == 500;
  });
  const std::string poppler_tools = "pdftotext '" + long_file.string() + "' '" + (dir / "long.txt").string() +
                                    "' && pdfimages -list '" + long_file.string() + "' >/dev/null";
  const double their_signals = best_seconds([&] { return std::system(poppler_tools.c_str()) == 0; });
  report("page signals of 500 pages", ours_signals, their_signals, "pdftotext + pdfimages -list");

  std::filesystem::remove_all(dir);
  return 0;
}
