// A web page to readable Markdown (gumbo, Readability's scoring, the Markdown writer) beside
// @mozilla/readability on jsdom (the page parsed into a DOM and its article extracted) on the
// same 20 generated article pages in the same run: pages per second and the ratio (goal: 5
// times faster).
#include "support/html_pages.h"
#include "tools/web/readable.h"
#include "web_bench_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace corvanel;
using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  std::vector<std::string> pages;
  std::size_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    pages.push_back(testing::generated_article_page(i, 40));
    bytes += pages.back().size();
  }
  double best = 1e9;
  std::size_t markdown_bytes = 0;
  for (int round = 0; round < 5; ++round) {
    std::size_t out = 0;
    auto start = Clock::now();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      auto markdown = tools::web::page_markdown(pages[i], "https://example.com/post/" + std::to_string(i));
      out += markdown ? markdown->size() : 0;
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    markdown_bytes = out;
  }
  const double ours = static_cast<double>(pages.size()) / best;
  std::printf("page_markdown:       20 pages, %.1f KB of HTML, %.1f KB of Markdown, %.1f pages/s\n", bytes / 1024.0,
              markdown_bytes / 1024.0, ours);

  const auto dir = bench::web_bench_dir("page_markdown_bench");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::ofstream(dir / ("page" + std::to_string(i) + ".html"), std::ios::binary) << pages[i];
  }
  auto output = bench::run_web_bench_script("page_markdown_bench.mjs", "'" + dir.string() + "' 5");
  std::filesystem::remove_all(dir);
  double theirs = 0;
  if (!output || std::sscanf(output->c_str(), "{\"perSecond\":%lf", &theirs) != 1) {
    std::printf("Readability on jsdom: not run (node or the npm peers missing)\n");
    return 0;
  }
  std::printf("Readability on jsdom: 20 pages, %.1f pages/s\n", theirs);
  std::printf("ratio:               %.1fx (goal 5x)\n", ours / theirs);
  return 0;
}
