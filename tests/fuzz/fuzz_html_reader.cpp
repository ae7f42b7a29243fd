// The page reader on any bytes: parsing, Readability's scoring and the Markdown writer. Whatever
// the page, the reader answers (no crash, no runaway recursion), and what it writes is UTF-8
// that does not grow without bound against the page.
#include "fuzz/fuzz_check.h"
#include "tools/web/readable.h"

using namespace corvanel;

namespace {

bool html_fuzz_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page = fuzz::as_text(data, size);
  auto article = tools::web::read_article(page, "https://example.com/a/b.html");
  if (!article) return 0;
  FUZZ_REQUIRE(html_fuzz_utf8(article->markdown));
  FUZZ_REQUIRE(html_fuzz_utf8(article->text));
  // Links resolve against the page address, so each can add that much; nothing else grows.
  FUZZ_REQUIRE(article->markdown.size() <= 64 * size + 4096);
  return 0;
}
