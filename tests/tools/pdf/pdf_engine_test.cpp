#include "tools/pdf/pdf_engine.h"

#include "base/unicode.h"
#include "support/files.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace corvanel::tools::pdf {
namespace {

using namespace corvanel::testing;

std::vector<std::pair<std::uint64_t, std::string>> trimmed(const std::vector<PageText>& pages) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const PageText& page : pages) out.emplace_back(page.page, std::string(base::trim(page.text)));
  return out;
}

TEST(PopplerEngine, ReadsThePagesAskedForInTheOrderAsked) {
  TempDir dir;
  const auto file = dir / "two.pdf";
  write_file(file, minimal_pdf({"First page", "Second page (with brackets)\nand a second line"}));
  auto engine = new_pdf_engine();

  auto count = engine->pdf_page_count(file);
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_EQ(*count, 2u);

  auto pages = engine->extract_pdf_page_text(file, {2, 0, 1, 3, 2});
  ASSERT_TRUE(pages) << pages.error().text;
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {2, "Second page (with brackets)\nand a second line"},
      {1, "First page"},
      {2, "Second page (with brackets)\nand a second line"},
  };
  EXPECT_EQ(trimmed(*pages), expected);

  auto none = engine->extract_pdf_page_text(file, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PopplerEngine, APageWithoutTextGivesAnEmptyText) {
  TempDir dir;
  const auto file = dir / "blank.pdf";
  write_file(file, minimal_pdf({""}));
  auto pages = new_pdf_engine()->extract_pdf_page_text(file, {1});
  ASSERT_TRUE(pages) << pages.error().text;
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(base::trim((*pages)[0].text), "");
}

TEST(PopplerEngine, FilesThatAreNoReadablePdfAreErrors) {
  TempDir dir;
  write_file(dir / "notes.pdf", "just some text, not a PDF\n");
  auto engine = new_pdf_engine();

  auto not_pdf = engine->pdf_page_count(dir / "notes.pdf");
  ASSERT_FALSE(not_pdf);
  EXPECT_EQ(not_pdf.error().text, "the file is not a readable PDF");

  auto missing = engine->extract_pdf_page_text(dir / "missing.pdf", {1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "could not read the file: No such file or directory");

  auto folder = engine->pdf_page_count(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "could not read the file: Is a directory");
}

}  // namespace
}  // namespace corvanel::tools::pdf
